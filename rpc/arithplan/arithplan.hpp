// The ArithPlan interface: program MATHPROG, version INITIAL, whose one
// procedure MATHPROC takes a record of 25 integers and returns another.
//
// The server, its routine, the client stub and the clients all include this
// header; the record travels as 100 bytes of XDR (ArithPlanCodec.cpp).
#pragma once

#include <rpc/rpc.h>

#include "rpc/mathprog.hpp"  // MATHPROG, INITIAL: shared with TriCalc

inline constexpr unsigned long MATHPROC = 1;

// A plan for mathproc_1_svc: head1 is the operator code (1 add, 2 subtract,
// 3 multiply, 4 divide), head2 the number of items the plan uses (0 to 20)
// and items the operands. The reply carries the running results in items
// and the outcome in the tails (rpc/README.md).
struct operations {
    int head1;
    int head2;
    int items[20];
    int tail1;
    int tail2;
    int tail3;
};
static_assert(sizeof(int) == 4);
static_assert(sizeof(operations) == 100);

// Encode, decode or free an operations record on any XDR stream.
bool_t xdr_operations(XDR* xdrs, operations* objp);

// Client stub: one call of MATHPROC; null on failure (clnt_perror says why).
operations* mathproc_1(operations* argp, CLIENT* clnt);

// Server routine, called by the dispatcher with the decoded argument.
operations* mathproc_1_svc(operations* argp, struct svc_req* rqstp);
