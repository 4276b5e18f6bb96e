// What one TCP client may cost a server.
//
// Every server serves all its clients from one thread. Left to its defaults,
// the library's TCP transport reads a call with blocking reads until the
// whole record is in, and gives each connection two 64 KB buffers. So a
// client that sends the start of a call and then stalls held the whole server
// (UDP callers included), a client that never read its replies blocked it
// in a write for good, and a thousand idle clients cost over 100 MB. These
// helpers bound that:
//
// - Calls are assembled without blocking: bytes are taken as they arrive and
//   the call is served once its record is complete, so a stalled or trickling
//   client holds only its own connection. A record longer than the largest
//   call of the program ends its connection.
// - A reply is written only to a connection that has room for it: one whose
//   client has stopped reading is dropped at once, where the library would
//   retry the write in a busy loop for 2 seconds, serving nobody meanwhile.
//   Each connection's send buffer is kept small, so such a client is found
//   out after a few hundred replies. (This wraps the library's
//   xprt_register; nothing to call.)
// - With every descriptor in use, accepting a new client first closes the
//   connection that has been quiet longest, instead of failing the accept
//   over and over.
// - Each connection's buffers hold one record of the program, not 64 KB.
#pragma once

#include <rpc/rpc.h>

#include <algorithm>

// The largest call header: six words (xid, message type, RPC version,
// program, version, procedure), then credentials and verifier of at most
// MAX_AUTH_BYTES each, with their flavor and length words.
inline constexpr u_int rpc_call_header_max = 6 * 4 + 2 * (2 * 4 + MAX_AUTH_BYTES);

// An accepted reply's header: xid, message type, reply status, an empty
// verifier (flavor and length) and the accept status. The error replies
// carry at most two more words (the versions a mismatch names).
inline constexpr u_int rpc_reply_header = 6 * 4;

struct tcp_sizes {
    u_int send;     // one reply record, its 4-byte record mark included
    u_int receive;  // the largest call record a client may send
};

// The buffers for a program whose argument and result take these many bytes
// in XDR. The library's record streams replace a size below 100 bytes by
// 4000, so 100 is the least worth asking for.
constexpr tcp_sizes tcp_sizes_for(u_int argument_bytes, u_int result_bytes) {
    u_int reply = 4 + rpc_reply_header + std::max(result_bytes, 2u * 4);
    return {std::max(reply, 100u), rpc_call_header_max + argument_bytes};
}

// raise_descriptor_limit (lib/limits.hpp) comes first in main, before any
// other RPC call: the library sizes its table of transports by the
// descriptor limit the first time it looks.
#include "lib/limits.hpp"

// Call right before svctcp_create: connections of the TCP transport made
// from then on assemble calls without blocking and take records of at most
// `max_record` bytes. False if the library refuses.
bool bound_tcp_records(u_int max_record);
