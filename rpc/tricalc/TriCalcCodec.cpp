// XDR encoding of the TriCalc argument: operand1, operand2 and opcode, one
// big-endian 4-byte integer each (12 bytes). The result is a plain xdr_int.
#include "rpc/tricalc/tricalc.hpp"

bool_t xdr_Operation(XDR* xdrs, Operation* objp) {
    if (!xdr_int(xdrs, &objp->operand1)) return FALSE;
    if (!xdr_int(xdrs, &objp->operand2)) return FALSE;
    if (!xdr_int(xdrs, &objp->opcode)) return FALSE;
    return TRUE;
}
