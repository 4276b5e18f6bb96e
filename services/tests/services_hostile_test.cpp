// The services' programs and peers against another user's handover segment
// and answers that carry terminal control bytes.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "services/calc.hpp"
#include "services/casefolding.hpp"
#include "testkit/gtest.hpp"

using namespace testkit;

namespace {

// ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it; then UTF-8.
const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";

}  // namespace

// User nobody makes the handover segment under the calculator key first,
// open to all, naming a process as calculator B. Calculator A and B refuse
// it, naming the key and the owner, and stop with their own messages.
TEST(ServicesHostile, CalculatorsRefuseAHandoverSegmentMadeByAnotherUser) {
    REQUIRE_ROOT();
    struct Case {
        const char* program;
        const char* message;
        int status;
    };
    for (const Case& c : {Case{"CalcPrimary", "Shared memory not created", 0},
                          Case{"calc-b", "calc-b: shmget", 1}}) {
        SCOPED_TRACE(c.program);
        Scene scene{"services-hostile"};
        key_t key = ftok(scene.dir().c_str(), calc_project_id);
        ASSERT_TRUE(as_foreign_user([&] {
            int id = shmget(key, handover_size, IPC_CREAT | 0666);
            void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1)) return false;
            int32_t b = 1;  // init: SIGUSR1 to it would be refused anyway
            memcpy(static_cast<char*>(at) + handover_b_pid, &b, sizeof b);
            return shmdt(at) == 0;
        }));
        auto& p = scene.start(c.program);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        char key_text[16];
        snprintf(key_text, sizeof key_text, "0x%08x", static_cast<unsigned>(key));
        EXPECT_NE(p.err().find(std::string("refused the shared memory with key ") + key_text +
                               ": it belongs to uid 65534"),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find(std::string(c.message) + ": Permission denied\n"), std::string::npos)
            << p.err();
    }
}

// What the filter and the lower-case service send back reaches the client
// byte for byte, and the client shows its control bytes escaped.
TEST(ServicesHostile, ClientsPrintControlBytesOfAnswersEscaped) {
    {
        Scene scene{"services-hostile"};
        scene.install("CapsFilter");
        auto& server = scene.start("superserver", {"9000"});
        ASSERT_TRUE(server.expect("Listening on 127.0.0.1:9000\n"));
        auto& client = scene.start("caps-client", {"9000", hostile});
        EXPECT_EXIT_CODE(client.wait_exit(), 0);
        EXPECT_EQ(client.out(),
                  "Connected to 127.0.0.1:9000\n"
                  "1: \\x1B]0;OWNED\\x07\\x1B[2JHI \xc3\xa9\n"
                  "Sent bye\nThe filter has ended\n");
    }
    {
        Scene scene{"services-hostile"};
        auto& folder = scene.start("CaseFolder");
        ASSERT_TRUE(scene.until([] { return tcp_listening(casefolder_port); })) << folder.err();
        auto& client = scene.start("connectback-client", {"\x1b]0;OWNED\x07\x1b[2JHI \xc3\xa9"});
        EXPECT_EXIT_CODE(client.wait_exit(), 0);
        EXPECT_NE(client.out().find("\n\\x1B]0;owned\\x07\\x1B[2jhi \xc3\xa9\nSent end\n"),
                  std::string::npos)
            << client.out();
    }
}
