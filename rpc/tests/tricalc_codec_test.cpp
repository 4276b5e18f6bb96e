// The TriCalc codec byte for byte and its server routine's arithmetic, in
// this process.
#include <climits>

#include "rpc/tests/xdr_bytes.hpp"
#include "rpc/tricalc/tricalc.hpp"
#include "testkit/gtest.hpp"

using namespace xdrtest;

// All three streams run over the same buffer, so the closing decode reads the bytes the second
// encode left there; the order of the steps matters.
TEST(TriCalcCodec, OperationBytes) {
    Buffer buf;
    Operation op{3, 4, 1};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 12, XDR_ENCODE);
    ASSERT_TRUE(xdr_Operation(&x, &op));
    EXPECT_EQ(hex(buf.at(true), 12), "00000003 00000004 00000001");
    xdr_destroy(&x);

    Operation edges{INT_MIN, INT_MAX, -1};
    xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 12, XDR_ENCODE);
    ASSERT_TRUE(xdr_Operation(&x, &edges));
    EXPECT_EQ(hex(buf.at(true), 12), "80000000 7fffffff ffffffff");
    xdr_destroy(&x);

    // Eight bytes fill the operands and fail on the opcode.
    Operation back{0, 0, 42};
    // The size of 8 hides the last 4 of the 12 encoded bytes, so the third xdr_int finds no room.
    xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 8, XDR_DECODE);
    EXPECT_FALSE(xdr_Operation(&x, &back));
    xdr_destroy(&x);
    EXPECT_EQ(back.operand1, INT_MIN);
    EXPECT_EQ(back.operand2, INT_MAX);
    // Still the starting value: a failed xdr_int leaves its target unwritten.
    EXPECT_EQ(back.opcode, 42);
}

TEST(ServerRoutines, OperateArithmetic) {
    struct Case {
        int a, b, opcode, result;
    };
    // 65536 * 65536 is 2^32, whose low 32 bits are 0. INT_MIN / -1 would be 2^31, one beyond
    // INT_MAX, and gives 0 as division by zero and unknown opcodes do.
    const Case cases[] = {
        {3, 4, 1, 7},
        {3, 4, 2, -1},
        {6, 7, 3, 42},
        {7, 2, 4, 3},
        {-7, 2, 4, -3},  // truncates toward zero
        {7, 0, 4, 0},
        {INT_MIN, -1, 4, 0},
        {INT_MIN, 1, 4, INT_MIN},
        {INT_MAX, 1, 1, INT_MIN},  // wraps
        {INT_MIN, 1, 2, INT_MAX},
        {65536, 65536, 3, 0},
        {5, 5, 0, 0},
        {5, 5, 5, 0},
        {5, 5, -1, 0},
    };
    for (const Case& c : cases) {
        Operation op{c.a, c.b, c.opcode};
        // The routine ignores its request argument, so null will do. The result is its static int,
        // overwritten by the next call, hence checked within the same pass.
        int* result = operate_1_svc(&op, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(*result, c.result) << c.a << " " << c.b << " " << c.opcode;
    }
}
