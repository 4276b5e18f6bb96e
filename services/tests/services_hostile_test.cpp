// The case services' programs and peers against answers that carry
// terminal control bytes.
#include <filesystem>
#include <string>

#include "services/casefolder.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it; then UTF-8.
const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";

}  // namespace

// What the filter and the lower-case service send back reaches the client
// byte for byte, and the client shows its control bytes escaped.
TEST(ServicesHostile, ClientsPrintControlBytesOfAnswersEscaped) {
    RecordProperty("programs", "caps-client, connectback-client");
    RecordProperty("attack", "answers holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked", "printed escaped; the records travel unchanged");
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

// In a directory all may write to (as /tmp), user nobody writes a script as
// ./CapsFilter before root starts the super-server; a client then connects.
// Run, the script would run as root. The server's child refuses it, naming
// it and its owner, and fails as with no filter (status 127).
TEST(ServicesHostile, SuperServerRefusesAFilterPlantedByAnotherUser) {
    RecordProperty("programs", "superserver");
    RecordProperty("attack",
                   "user nobody plants a script as ./CapsFilter in a mode-1777 directory");
    RecordProperty("checked",
                   "refused, naming ./CapsFilter and uid 65534; the filter start fails with "
                   "status 127; the script never ran");
    REQUIRE_ROOT();
    Scene scene{"services-hostile"};
    const std::string marker = scene.path("planted-filter-ran");
    ASSERT_TRUE(plant_foreign_script(scene.dir(), "CapsFilter", marker));

    auto& server = scene.start("superserver", {"9000"});
    ASSERT_TRUE(server.expect("Listening on 127.0.0.1:9000\n"));
    auto& client = scene.start("caps-client", {"9000", "hello"});
    EXPECT_TRUE(server.expect("Started CapsFilter (pid "));
    EXPECT_TRUE(server.expect(") exited with status 127\n")) << server.err();
    EXPECT_NE(server.err().find("superserver: ./CapsFilter refused: not ours or root's (mode "
                                "0755); it belongs to uid 65534\n"),
              std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("./CapsFilter: Permission denied\n"), std::string::npos)
        << server.err();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted filter ran as root";
    client.stop();
}
