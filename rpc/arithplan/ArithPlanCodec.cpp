// XDR encoding of the ArithPlan record: 25 big-endian 4-byte integers in
// field order, the 20 items without a length word (a fixed array).
//
// When the stream can lend us all 100 bytes in one piece (XDR_INLINE), the
// integers are moved straight in or out of its buffer; otherwise, as at the
// edge of a TCP fragment or in a buffer too short for the record, each field
// goes through xdr_int. Both ways give the same bytes.
#include "rpc/arithplan/arithplan.hpp"

static constexpr u_int record_bytes = 25 * BYTES_PER_XDR_UNIT;

// One field at a time; stops at the first field that does not fit, leaving
// the fields before it done and the ones after it untouched.
static bool_t field_by_field(XDR* xdrs, operations* objp) {
    if (!xdr_int(xdrs, &objp->head1)) return FALSE;
    if (!xdr_int(xdrs, &objp->head2)) return FALSE;
    if (!xdr_vector(xdrs, reinterpret_cast<char*>(objp->items), 20, sizeof(int),
                    reinterpret_cast<xdrproc_t>(xdr_int)))
        return FALSE;
    if (!xdr_int(xdrs, &objp->tail1)) return FALSE;
    if (!xdr_int(xdrs, &objp->tail2)) return FALSE;
    if (!xdr_int(xdrs, &objp->tail3)) return FALSE;
    return TRUE;
}

bool_t xdr_operations(XDR* xdrs, operations* objp) {
    if (xdrs->x_op == XDR_ENCODE) {
        int32_t* buf = XDR_INLINE(xdrs, record_bytes);
        if (buf == nullptr) return field_by_field(xdrs, objp);
        IXDR_PUT_INT32(buf, objp->head1);
        IXDR_PUT_INT32(buf, objp->head2);
        for (int item : objp->items) IXDR_PUT_INT32(buf, item);
        IXDR_PUT_INT32(buf, objp->tail1);
        IXDR_PUT_INT32(buf, objp->tail2);
        IXDR_PUT_INT32(buf, objp->tail3);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        int32_t* buf = XDR_INLINE(xdrs, record_bytes);
        if (buf == nullptr) return field_by_field(xdrs, objp);
        objp->head1 = IXDR_GET_INT32(buf);
        objp->head2 = IXDR_GET_INT32(buf);
        for (int& item : objp->items) item = IXDR_GET_INT32(buf);
        objp->tail1 = IXDR_GET_INT32(buf);
        objp->tail2 = IXDR_GET_INT32(buf);
        objp->tail3 = IXDR_GET_INT32(buf);
        return TRUE;
    }
    // XDR_FREE: the record holds no pointers, so there is nothing to release.
    return TRUE;
}
