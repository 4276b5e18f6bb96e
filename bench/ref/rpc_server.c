/* The least an ONC RPC server does before it serves: drop the old
 * registration of its program (version 1), make a UDP and a TCP transport,
 * register both with the port mapper, and run. It answers the null
 * procedure only. The reference for our RPC servers' start-up time and peak
 * memory. Usage: ref-rpc-server PROGRAM (a number, e.g. 0x21111111) */
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>

static void dispatch(struct svc_req* req, SVCXPRT* xprt) {
    if (req->rq_proc == NULLPROC)
        svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, NULL);
    else
        svcerr_noproc(xprt);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsigned long prog = strtoul(argv[1], NULL, 0);
    pmap_unset(prog, 1);
    SVCXPRT* udp = svcudp_create(RPC_ANYSOCK);
    if (udp == NULL || !svc_register(udp, prog, 1, dispatch, IPPROTO_UDP)) return 1;
    SVCXPRT* tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (tcp == NULL || !svc_register(tcp, prog, 1, dispatch, IPPROTO_TCP)) return 1;
    svc_run();
    return 1;
}
