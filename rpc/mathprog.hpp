// The program number and version that ArithPlan and TriCalc share, and the
// arithmetic both of their server routines do.
//
// Both interfaces register as MATHPROG, INITIAL, so only one of their servers
// can be registered with the port mapper of a host at a time: the one that
// starts last takes the registration from the other.
#pragma once

#include <climits>
#include <cstdint>

inline constexpr unsigned long MATHPROG = 0x21111111;
inline constexpr unsigned long INITIAL = 1;

// One operation on two ints: opcode 1 adds, 2 subtracts, 3 multiplies and
// 4 divides a by b, truncating toward zero. `value` keeps the low 32 bits of
// the exact result, so sums, differences and products that leave the 32-bit
// range wrap around as two's complement hardware does, and `wrapped` says
// so. A division by zero, INT_MIN / -1 (whose quotient does not fit) and an
// unknown opcode have no result: value 0, `undefined` set.
struct math_step {
    int value;
    bool undefined;
    bool wrapped;
};

inline math_step math_apply(int a, int b, int opcode) {
    int64_t x = a, y = b, exact;  // 64 bits hold any exact result of two ints
    switch (opcode) {
        case 1:
            exact = x + y;
            break;
        case 2:
            exact = x - y;
            break;
        case 3:
            exact = x * y;
            break;
        case 4:
            if (b == 0 || (a == INT_MIN && b == -1)) return {0, true, false};
            exact = x / y;
            break;
        default:
            return {0, true, false};
    }
    int value = static_cast<int>(exact);  // the low 32 bits
    return {value, false, value != exact};
}
