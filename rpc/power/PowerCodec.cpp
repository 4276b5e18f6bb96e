// XDR encoding of the square records: one XDR long each, which is 4 bytes
// on the wire whatever the size of a long in memory.
//
// Going out, a value beyond the signed 32-bit range is cut by xdr_long to
// its low 32 bits. Coming in, this host's xdr_long hands the 4 bytes back as
// an unsigned number (-1 arrives as 4294967295), so we sign-extend them
// ourselves: every value in range then survives the round trip, negative
// ones included.
#include <cstdint>

#include "rpc/power/power.hpp"

static bool_t xdr_long_32(XDR* xdrs, long* lp) {
    if (!xdr_long(xdrs, lp)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *lp = static_cast<int32_t>(static_cast<uint32_t>(*lp));
    return TRUE;
}

bool_t xdr_square_in(XDR* xdrs, square_in* objp) {
    if (!xdr_long_32(xdrs, &objp->value)) return FALSE;
    return TRUE;
}

bool_t xdr_square_out(XDR* xdrs, square_out* objp) {
    if (!xdr_long_32(xdrs, &objp->result)) return FALSE;
    return TRUE;
}
