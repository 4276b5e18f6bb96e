// Feeds calculator A's request handling (table, admission, close, overflow
// and recount) with arbitrary request streams, as CalcPrimary runs it.
//
// An input is a run of 25-byte steps: one control byte, then a 24-byte
// calc_request. Control bit 0 delivers a SIGUSR1 recount before the request.
// Every plain reply-FIFO name gets a reader first (as a waiting client
// would), so the calculator's open never blocks. The table starts empty for
// every input, in a scratch directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calculator/calc_requests.hpp"

namespace {

std::string scratch;

void enter_scratch() {
    if (!scratch.empty()) return;
    char templ[] = "/tmp/calc-fuzz-XXXXXX";
    if (!mkdtemp(templ) || chdir(templ) != 0) abort();
    scratch = templ;
    // Every FIFO is removed after its input; the directory goes at exit.
    atexit([] { rmdir(scratch.c_str()); });
    signal(SIGPIPE, SIG_IGN);
    shmid = -1;  // no handover segment: overflow finds no calculator B
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_scratch();
    std::vector<int> readers;
    std::vector<std::string> names;
    for (size_t at = 0; at + 25 <= size; at += 25) {
        if (data[at] & 1) sig_handler(SIGUSR1);
        calc_request req;
        std::memcpy(&req, data + at + 1, sizeof req);
        char name[name_text_size];
        name_of(req, name);
        if (plain_name(name) && mkfifo(name, 0600) == 0) {
            readers.push_back(open(name, O_RDONLY | O_NONBLOCK));
            names.push_back(name);
        }
        handle_request(req);
    }
    // Back to a fresh calculator for the next input.
    for (int slot = 0; slot < max_clients; ++slot)
        if (client_fd[slot] != -1) close_fd(slot);
    num = 0;
    f = 0;
    ind = 0;
    for (int fd : readers)
        if (fd >= 0) close(fd);
    for (auto& name : names) unlink(name.c_str());
    return 0;
}
