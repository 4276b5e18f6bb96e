// Test executables start here: before any test runs, the process moves into
// namespaces of its own (as root), so every test case, which CTest runs as a
// process of its own, has a private loopback, IPC namespace and /run. Where
// that is refused, the test waits its turn instead: whether tests may run
// side by side is decided by what the machine allows at the moment they run.
#include <gtest/gtest.h>

#include <csignal>

#include "stage/isolate.hpp"

int main(int argc, char** argv) {
    // A program that stops reading its input must fail a write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as CTest does to find them) runs none: no turn needed.
    if (!stage::isolate() && !testing::GTEST_FLAG(list_tests)) stage::take_turn();
    return RUN_ALL_TESTS();
}
