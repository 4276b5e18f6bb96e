// squareproc_1: the square client stub. One remote call of SQUAREPROC on a
// handle the caller made with clnt_create; the answer is decoded into
// storage of the stub's own, which the next call overwrites.
#include <cstring>

#include "rpc/power/power.hpp"

// The whole call, retries over UDP included, may take this long.
static const struct timeval TIMEOUT = {25, 0};

square_out* squareproc_1(square_in* argp, CLIENT* clnt) {
    static square_out clnt_res;
    std::memset(&clnt_res, 0, sizeof clnt_res);
    if (clnt_call(clnt, SQUAREPROC, reinterpret_cast<xdrproc_t>(xdr_square_in),
                  reinterpret_cast<caddr_t>(argp), reinterpret_cast<xdrproc_t>(xdr_square_out),
                  reinterpret_cast<caddr_t>(&clnt_res), TIMEOUT) != RPC_SUCCESS) {
        return nullptr;
    }
    return &clnt_res;
}
