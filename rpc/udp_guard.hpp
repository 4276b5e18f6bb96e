// Arguments that arrive over UDP end where their datagram ends.
//
// The library's UDP transport receives every datagram into one buffer that
// it reuses for all requests and replies, and decodes the arguments from it
// without remembering where the datagram ended. An argument shorter than its
// type would be completed from whatever an earlier request or reply left in
// the buffer, perhaps another client's numbers, and would decode without
// complaint. Over TCP the record's end stops the decoder; this guard makes a
// datagram's end do the same, so the caller gets the garbage-arguments
// reply instead.
#pragma once

#include <rpc/rpc.h>

// Call once on a transport made by svcudp_create, before svc_run.
void guard_udp_arguments(SVCXPRT* xprt);
