// mathproc_1: the ArithPlan client stub. One remote call of MATHPROC on a
// handle the caller made with clnt_create; the answer is decoded into
// storage of the stub's own, which the next call overwrites.
#include <cstring>

#include "rpc/arithplan/arithplan.hpp"

// The whole call, retries over UDP included, may take this long.
static const struct timeval TIMEOUT = {25, 0};

operations* mathproc_1(operations* argp, CLIENT* clnt) {
    static operations clnt_res;
    std::memset(&clnt_res, 0, sizeof clnt_res);
    if (clnt_call(clnt, MATHPROC, reinterpret_cast<xdrproc_t>(xdr_operations),
                  reinterpret_cast<caddr_t>(argp), reinterpret_cast<xdrproc_t>(xdr_operations),
                  reinterpret_cast<caddr_t>(&clnt_res), TIMEOUT) != RPC_SUCCESS) {
        return nullptr;
    }
    return &clnt_res;
}
