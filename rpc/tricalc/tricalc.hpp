// The TriCalc interface: program MATHPROG, version INITIAL, whose one
// procedure OPERATE takes two operands and an operator code and returns
// one integer.
#pragma once

#include <rpc/rpc.h>

#include "rpc/mathprog.hpp"  // MATHPROG, INITIAL: shared with ArithPlan

inline constexpr unsigned long OPERATE = 1;

// opcode: 1 add, 2 subtract, 3 multiply, 4 divide (math_apply in mathprog.hpp).
struct Operation {
    int operand1;
    int operand2;
    int opcode;
};
static_assert(sizeof(int) == 4);
static_assert(sizeof(Operation) == 12);

// Encode, decode or free an Operation on any XDR stream; the result of
// OPERATE is a plain XDR int (xdr_int).
bool_t xdr_Operation(XDR* xdrs, Operation* objp);

// Client stub: one call of OPERATE; null on failure (clnt_perror says why).
int* operate_1(Operation* argp, CLIENT* clnt);

// Server routine, called by the dispatcher with the decoded argument.
int* operate_1_svc(Operation* argp, struct svc_req* rqstp);
