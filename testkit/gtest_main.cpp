// Test executables start here: before any test runs, the process moves into
// namespaces of its own (as root), so every test case, which CTest runs as a
// process of its own, has a private loopback, IPC namespace and /run.
#include <gtest/gtest.h>

#include <csignal>

#include "testkit/isolate.hpp"

int main(int argc, char** argv) {
    // A program that stops reading its input must fail a write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    testkit::isolate();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
