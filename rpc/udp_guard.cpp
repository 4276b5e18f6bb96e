#include "rpc/udp_guard.hpp"

#include <sys/socket.h>

#include <cerrno>

// Only the layout of the UDP transport's private data is taken from here: it
// tells where the stream that decodes the arguments stands.
#include <rpc/svc_dg.h>

// The table of a transport's operations (a type declared inside SVCXPRT).
using transport_ops = struct __rpc_svcxprt::xp_ops;

static const transport_ops* library_ops;  // the transport's own operations
static transport_ops guarded_ops;         // the same, with two of them wrapped
static size_t datagram_length;            // of the request being served

// Before the library takes the datagram, ask the kernel how long it is:
// MSG_PEEK leaves it queued, MSG_TRUNC reports its full length.
static bool_t recv_noting_length(SVCXPRT* xprt, struct rpc_msg* msg) {
    ssize_t n;
    do {
        n = recv(xprt->xp_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    datagram_length = n < 0 ? 0 : static_cast<size_t>(n);  // unknown: trust none of it
    return library_ops->xp_recv(xprt, msg);
}

// A decode that went past the datagram's end read stale bytes: it failed.
static bool_t getargs_within_datagram(SVCXPRT* xprt, xdrproc_t xdr_args, void* args) {
    if (!library_ops->xp_getargs(xprt, xdr_args, args)) return FALSE;
    XDR* xdrs = &static_cast<svc_dg_data*>(xprt->xp_p2)->su_xdrs;
    return xdr_getpos(xdrs) <= datagram_length;
}

void guard_udp_arguments(SVCXPRT* xprt) {
    library_ops = xprt->xp_ops;
    guarded_ops = *library_ops;
    guarded_ops.xp_recv = recv_noting_length;
    guarded_ops.xp_getargs = getargs_within_datagram;
    xprt->xp_ops = &guarded_ops;
}
