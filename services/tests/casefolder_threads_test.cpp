// CaseFolder's client threads, seen from /proc: an ended thread must give its
// stack back. Nobody joins these threads, so they are detached; one that is
// not keeps its whole stack mapped for ever, which neither the descriptor
// count nor the list of running threads shows (the thread itself is gone).
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "services/casefolder.hpp"
#include "services/tests/casefolder_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// The address space a process has mapped, in KiB (VmSize), 0 once it is gone.
long mapped_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmSize:");
    long kib = 0;
    return at != std::string::npos && std::sscanf(status.c_str() + at, "\nVmSize: %ld", &kib) == 1
               ? kib
               : 0;
}

// The stack glibc gives a thread by default: the stack limit, 8 MiB when
// there is none.
long thread_stack_kib() {
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return 8192;
    return static_cast<long>(stack.rlim_cur / 1024);
}

// One whole visit: announce a listener, be connected back to, have a text
// lowered, say "end" and see the service hang up.
::testing::AssertionResult visit(const char* text, const char* lowered) {
    casefolder_client::Client c = casefolder_client::announce();
    if (!c.data.valid()) return ::testing::AssertionFailure() << "no connection back";
    if (casefolder_client::fold(c, text) != lowered)
        return ::testing::AssertionFailure() << "\"" << text << "\" did not come back lowered";
    if (!send_bytes(c.data.get(), "end") || !closes_silently(c.data.get()))
        return ::testing::AssertionFailure() << "\"end\" did not end the visit";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(CaseFolderThreads, EndedClientThreadsGiveTheirStacksBack) {
    Scene scene("casefolder-threads");
    auto& folder = scene.start("CaseFolder");
    ASSERT_TRUE(scene.until([] { return tcp_listening(casefolder_port); })) << folder.err();
    const size_t idle_threads = 1 + sanitizer_threads;
    auto thread_ended = [&] { return threads_of(folder.pid()) == idle_threads; };

    // The first visit sets up what every later thread reuses (the C library
    // keeps the stacks of ended threads for the next ones).
    ASSERT_TRUE(visit("FIRST VISIT", "first visit"));
    ASSERT_TRUE(scene.until(thread_ended)) << threads_of(folder.pid()) << " threads";
    const long before = mapped_kib(folder.pid());
    ASSERT_GT(before, 0);

    const int visits = 20;
    for (int i = 0; i < visits; ++i) {
        ASSERT_TRUE(visit("ONE MORE", "one more")) << "visit " << i;
        ASSERT_TRUE(scene.until(thread_ended)) << threads_of(folder.pid()) << " threads";
    }
    // Kept stacks would add one stack per visit; allow a few for the C
    // library's and a sanitizer's own bookkeeping.
    const long grown = mapped_kib(folder.pid()) - before;
    EXPECT_LT(grown, 4 * thread_stack_kib())
        << grown << " KiB more mapped after " << visits << " ended client threads ("
        << thread_stack_kib() << " KiB a stack)";
    EXPECT_TRUE(folder.running()) << folder.err();
}
