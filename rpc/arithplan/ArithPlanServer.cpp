// ArithPlanServer: the ArithPlan RPC server (program MATHPROG, version
// INITIAL), answering MATHPROC with mathproc_1_svc (mathproc.cpp).
//
// Registers on UDP and TCP with the port mapper, which must be running, then
// serves for ever. Clients: arithplan-client, or any program built on
// mathproc_1. TriCalcServer uses the same program number: whichever of the
// two starts last takes the registration.
//
//   rpcbind -w -f &     # the port mapper, if it is not running already
//   ArithPlanServer &
//   arithplan-client localhost
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc/arithplan/arithplan.hpp"
#include "rpc/tcp_guard.hpp"
#include "rpc/udp_guard.hpp"

// The library calls this for every request of MATHPROG, INITIAL.
static void mathprog_1(struct svc_req* rqstp, SVCXPRT* transp) {
    union {
        operations mathproc_1_arg;
    } argument;

    switch (rqstp->rq_proc) {
        case NULLPROC:
            // xdr_void takes no arguments at all; through void (*)() the
            // compiler lets it pass for an encoder.
            svc_sendreply(transp,
                          reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)),
                          nullptr);
            return;
        case MATHPROC:
            break;
        default:
            svcerr_noproc(transp);
            return;
    }

    std::memset(&argument, 0, sizeof argument);
    if (!svc_getargs(transp, reinterpret_cast<xdrproc_t>(xdr_operations), &argument)) {
        svcerr_decode(transp);
        return;
    }
    operations* result = mathproc_1_svc(&argument.mathproc_1_arg, rqstp);
    if (result != nullptr &&
        !svc_sendreply(transp, reinterpret_cast<xdrproc_t>(xdr_operations), result)) {
        svcerr_systemerr(transp);
    }
    if (!svc_freeargs(transp, reinterpret_cast<xdrproc_t>(xdr_operations), &argument)) {
        fprintf(stderr, "%s", "unable to free arguments");
        exit(1);
    }
}

int main() {
    // A TCP client that hangs up before its replies are written must not
    // kill the server: the write fails with EPIPE and the library drops it.
    signal(SIGPIPE, SIG_IGN);

    // Every TCP client holds a descriptor (before any RPC call: tcp_guard.hpp).
    raise_descriptor_limit();

    // Drop whatever an earlier server of this program left registered, be it
    // ours or TriCalcServer's: the port mapper then points at us.
    pmap_unset(MATHPROG, INITIAL);

    SVCXPRT* transp = svcudp_create(RPC_ANYSOCK);
    if (transp == nullptr) {
        fprintf(stderr, "%s", "cannot create udp service.");
        exit(1);
    }
    guard_udp_arguments(transp);
    if (!svc_register(transp, MATHPROG, INITIAL, mathprog_1, IPPROTO_UDP)) {
        fprintf(stderr, "%s", "unable to register (MATHPROG, INITIAL, udp).");
        exit(1);
    }

    // One TCP client must hold up no other (tcp_guard.hpp). An operations
    // record travels each way, 100 bytes in XDR.
    constexpr tcp_sizes sizes = tcp_sizes_for(sizeof(operations), sizeof(operations));
    transp = nullptr;
    if (bound_tcp_records(sizes.receive))
        transp = svctcp_create(RPC_ANYSOCK, sizes.send, sizes.receive);
    if (transp == nullptr) {
        fprintf(stderr, "%s", "cannot create tcp service.");
        exit(1);
    }
    if (!svc_register(transp, MATHPROG, INITIAL, mathprog_1, IPPROTO_TCP)) {
        fprintf(stderr, "%s", "unable to register (MATHPROG, INITIAL, tcp).");
        exit(1);
    }

    svc_run();
    fprintf(stderr, "%s", "svc_run returned");
    exit(1);
}
