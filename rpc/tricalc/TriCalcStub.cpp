// operate_1: the TriCalc client stub. One remote call of OPERATE on a handle
// the caller made with clnt_create; the answer is decoded into storage of
// the stub's own, which the next call overwrites.
#include "rpc/tricalc/tricalc.hpp"

// The whole call, retries over UDP included, may take this long.
static const struct timeval TIMEOUT = {25, 0};

int* operate_1(Operation* argp, CLIENT* clnt) {
    static int clnt_res;
    clnt_res = 0;
    if (clnt_call(clnt, OPERATE, reinterpret_cast<xdrproc_t>(xdr_Operation),
                  reinterpret_cast<caddr_t>(argp), reinterpret_cast<xdrproc_t>(xdr_int),
                  reinterpret_cast<caddr_t>(&clnt_res), TIMEOUT) != RPC_SUCCESS) {
        return nullptr;
    }
    return &clnt_res;
}
