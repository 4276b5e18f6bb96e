// open_fifo_reader while the name it opens is swapped between two FIFOs.
// (Links, plain files and other users' FIFOs under a fixed name are met by
// the programs' own hostile tests.)
#include "lib/fifo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

namespace {

// How one open_fifo_reader in a child of its own ended.
enum Outcome { kept = 10, refused, own_writer_elsewhere, failed };

Outcome open_once(const std::string& name) {
    pid_t child = fork();
    if (child < 0) return failed;
    if (child == 0) {
        // A child of its own, so that the write end the call keeps for the
        // life of the process is gone before the next one, and a write end
        // left over from an earlier call cannot stand in for this one's.
        const char* why = nullptr;
        int fd = open_fifo_reader(name.c_str(), false, &why);
        if (fd < 0) _exit(errno == EACCES ? refused : failed);
        // Nobody writes: with our own write end on this FIFO the read finds
        // no data yet (EAGAIN); without one it finds end of file.
        char byte;
        ssize_t n = read(fd, &byte, 1);
        _exit(n < 0 && errno == EAGAIN ? kept : n == 0 ? own_writer_elsewhere : failed);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return failed;
    int code = WEXITSTATUS(status);
    return code >= kept && code <= failed ? static_cast<Outcome>(code) : failed;
}

}  // namespace

// Someone who may write to the directory swaps the name between two FIFOs
// (both ours, both read by someone, so every open would succeed) as fast as
// they can. A reader whose own write end landed on the other FIFO would see
// end of file as soon as its last client left: each call either keeps a
// write end on the very FIFO it reads or is refused.
TEST(FifoReader, ItsOwnWriterIsOnTheFifoItReads) {
    stage::ScratchDir dir("fifo-swap");
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    const std::string name = dir.path() + "/SERVER", next = dir.path() + "/next";
    ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(b.c_str(), 0600), 0);
    stage::Fd reads_a(open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    stage::Fd reads_b(open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reads_a.valid() && reads_b.valid());
    ASSERT_EQ(link(a.c_str(), name.c_str()), 0);

    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // rename replaces the name in one step: it always leads to a FIFO.
        // A pause between swaps lets lookups of the name finish: each
        // rename makes a lookup that overlapped it start again.
        const timespec pause = {0, 50 * 1000};
        for (;;) {
            for (const std::string* fifo : {&b, &a}) {
                if (link(fifo->c_str(), next.c_str()) < 0 || rename(next.c_str(), name.c_str()) < 0)
                    _exit(1);
                nanosleep(&pause, nullptr);
            }
        }
    }

    // Until both ends of the race have been seen often enough to tell, or
    // for as long as a loaded machine allows.
    int count[failed + 1] = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((count[kept] < 200 || count[refused] < 20) &&
           std::chrono::steady_clock::now() < deadline && count[failed] == 0)
        ++count[open_once(name)];

    kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped on its own";
    EXPECT_EQ(count[own_writer_elsewhere], 0) << "calls whose write end was on the other FIFO";
    EXPECT_EQ(count[failed], 0);
    EXPECT_GT(count[kept], 0) << "no call got through the race";
    EXPECT_GT(count[refused], 0) << "the name was never swapped during a call";
    RecordProperty("kept", count[kept]);
    RecordProperty("refused", count[refused]);
}
