// squareproc_1_svc: the square server routine; the result is value * value.
//
// A value that came over the wire is within the signed 32-bit range, so its
// square fits a 64-bit long; the reply can carry only the low 32 bits of a
// larger square (xdr_long cuts it). A caller in this process could pass any
// long: there the square wraps modulo 2^64 instead of overflowing.
#include "rpc/power/power.hpp"

square_out* squareproc_1_svc(square_in* argp, struct svc_req*) {
    static square_out result;  // outlives the call: encoded after we return
    unsigned long v = static_cast<unsigned long>(argp->value);
    result.result = static_cast<long>(v * v);
    return &result;
}
