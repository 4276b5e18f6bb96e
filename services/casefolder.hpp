// What CaseFolder and its clients agree on.
//
// A client announces where to connect back with a plain IPv4 socket address
// (struct sockaddr_in, 16 bytes: family in host order, then port and address
// in network order, then 8 zero bytes) sent on the control connection to
// 127.0.0.1:8002.
#pragma once

#include <netinet/in.h>

#include <cstdint>

inline constexpr uint16_t casefolder_port = 8002;
static_assert(sizeof(sockaddr_in) == 16);
