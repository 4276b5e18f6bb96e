// operate_1_svc: the TriCalc server routine, one math_apply (mathprog.hpp),
// ArithPlan's arithmetic too. An operation without a result gives 0, so
// every request gets a reply.
#include "rpc/tricalc/tricalc.hpp"

int* operate_1_svc(Operation* argp, struct svc_req*) {
    static int result;  // outlives the call: encoded after we return
    result = math_apply(argp->operand1, argp->operand2, argp->opcode).value;
    return &result;
}
