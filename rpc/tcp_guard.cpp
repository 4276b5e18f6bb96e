#include "rpc/tcp_guard.hpp"

#include <rpc/rpc_com.h>  // rpc_control

bool bound_tcp_records(u_int max_record) {
    // A non-zero maximum record size is what switches the library's
    // connections to non-blocking assembly; it also makes an accept that
    // runs out of descriptors close the longest-idle connection.
    int size = static_cast<int>(max_record);
    return rpc_control(RPC_SVC_CONNMAXREC_SET, &size);
}
