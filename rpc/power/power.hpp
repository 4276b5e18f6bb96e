// The square interface: program SQUARE_PROG, version SQUARE_VERS, whose one
// procedure SQUAREPROC squares a long.
#pragma once

#include <rpc/rpc.h>

inline constexpr unsigned long SQUARE_PROG = 0x31230000;
inline constexpr unsigned long SQUARE_VERS = 1;
inline constexpr unsigned long SQUAREPROC = 1;

// Both fields are longs in memory but travel as 4-byte XDR longs, so only
// values in the signed 32-bit range make the trip unchanged.
struct square_in {
    long value;
};
struct square_out {
    long result;
};
static_assert(sizeof(long) == 8, "the records are laid out for a 64-bit host");

bool_t xdr_square_in(XDR* xdrs, square_in* objp);
bool_t xdr_square_out(XDR* xdrs, square_out* objp);

// Client stub: one call of SQUAREPROC; null on failure (clnt_perror says why).
square_out* squareproc_1(square_in* argp, CLIENT* clnt);

// Server routine, called by the dispatcher with the decoded argument.
square_out* squareproc_1_svc(square_in* argp, struct svc_req* rqstp);
