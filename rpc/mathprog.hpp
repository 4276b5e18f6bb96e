// The program number and version that ArithPlan and TriCalc share.
//
// Both interfaces register as MATHPROG, INITIAL, so only one of their servers
// can be registered with the port mapper of a host at a time: the one that
// starts last takes the registration from the other.
#pragma once

inline constexpr unsigned long MATHPROG = 0x21111111;
inline constexpr unsigned long INITIAL = 1;
