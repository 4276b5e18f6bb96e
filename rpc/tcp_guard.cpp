#include "rpc/tcp_guard.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <rpc/rpc_com.h>  // rpc_control
#include <sys/socket.h>

#include <cerrno>

bool bound_tcp_records(u_int max_record) {
    // A non-zero maximum record size is what switches the library's
    // connections to non-blocking assembly; it also makes an accept that
    // runs out of descriptors close the longest-idle connection.
    int size = static_cast<int>(max_record);
    return rpc_control(RPC_SVC_CONNMAXREC_SET, &size);
}

// ---------------------------------------- replies that cannot be written

// The table of a transport's operations (a type declared inside SVCXPRT).
using transport_ops = struct __rpc_svcxprt::xp_ops;

static const transport_ops* library_ops;    // the connections' own operations
static transport_ops guarded_ops;           // the same, with the reply wrapped
static void (*library_register)(SVCXPRT*);  // the library's own xprt_register

// On a non-blocking connection the library retries a write that finds no
// room for 2 seconds, in a loop, in the one thread that serves everyone.
// So before a reply is written we look whether the connection can take it:
// a reply fits in a few hundred bytes, and a socket that polls writable has
// at least a third of its send buffer free. One that does not poll writable
// has a client that stopped reading: it is shut down, so the library's
// write fails at once (EPIPE, SIGPIPE being ignored) and the library closes
// the connection as it does for any failed write.
static bool_t reply_or_drop(SVCXPRT* xprt, struct rpc_msg* msg) {
    pollfd p{xprt->xp_fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) shutdown(xprt->xp_fd, SHUT_RDWR);
    return library_ops->xp_reply(xprt, msg);
}

// A connected TCP socket, as opposed to a listening one or a UDP socket.
static bool is_connection(int fd) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 0;
}

// What the kernel may hold of our replies for one client. Left alone, it
// grows a connection's send buffer up to 4 MB for a client that does not
// read, so the first reply that finds no room would come after some 100,000
// calls answered (and that memory held) for nobody. 16 KiB (the kernel
// doubles it) still hold hundreds of our replies, a few hundred bytes at
// most each: far more than a client that reads ever leaves waiting.
static const int reply_buffer_bytes = 16 * 1024;

// The library has no hook for the connections it accepts, but it enters
// every transport it makes, connections included, through xprt_register,
// and calls it by its exported name: this definition, in the program, is
// the one the dynamic linker binds those calls to. It hands on to the
// library's own, then bounds each connection's send buffer and wraps its
// reply. (All the library's connections share one table of operations; a
// transport with another table is left as it is.)
extern "C" void xprt_register(SVCXPRT* xprt) {
    // Looked up on first use, not as a function's static: the servers are
    // single-threaded, and a guarded static would pull in libstdc++ for it.
    using Register = void (*)(SVCXPRT*);
    if (library_register == nullptr)
        library_register = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "xprt_register"));
    library_register(xprt);
    if (!is_connection(xprt->xp_fd)) return;
    setsockopt(xprt->xp_fd, SOL_SOCKET, SO_SNDBUF, &reply_buffer_bytes, sizeof reply_buffer_bytes);
    if (library_ops == nullptr) {
        library_ops = xprt->xp_ops;
        guarded_ops = *library_ops;
        guarded_ops.xp_reply = reply_or_drop;
    }
    if (xprt->xp_ops == library_ops) xprt->xp_ops = &guarded_ops;
}
