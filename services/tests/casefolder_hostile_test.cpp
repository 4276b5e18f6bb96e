// CaseFolder against clients that try to keep others from being served.
#include <cerrno>
#include <cstring>
#include <vector>

#include "services/tests/casefolder_client.hpp"
#include "testkit/gtest.hpp"

using namespace testkit;
using namespace casefolder_client;

// Control connections that never send their address record, each given the
// full time limit for it, must not hold up a client that does: it is
// connected back and answered at once, long before the idle ones time out.
TEST_F(CaseFolderTest, IdleControlConnectionsDoNotDelayOthers) {
    RecordProperty("programs", "CaseFolder");
    RecordProperty("attack",
                   "6 control connections that never send their address record, each given the "
                   "full time limit for it");
    RecordProperty("checked",
                   "a client behind them connected back within 2 s and answered byte-exact; the "
                   "idle ones let go after their own time limit");
    std::vector<Fd> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(control_from("127.0.0.1"));
        ASSERT_TRUE(idle.back().valid()) << std::strerror(errno);
    }
    ASSERT_TRUE(
        folder->expect("Accepted..\nAccepted..\nAccepted..\nAccepted..\nAccepted..\n"
                       "Accepted..\n"));

    Client c = announce("127.0.0.1", false);
    c.data = accept_within(c.listener.get(), 2s);
    ASSERT_TRUE(c.data.valid()) << "not connected back within 2 s, behind 6 idle clients";
    EXPECT_EQ(fold(c, "SERVED AT ONCE"), "served at once");

    // The idle ones are still open, and are let go after their own time limit.
    for (auto& fd : idle) EXPECT_TRUE(closes_silently(fd.get(), 15s));
}
