// What test files include: GoogleTest, the scene and the socket helpers.
#pragma once

#include <gtest/gtest.h>

#include "stage/foreign.hpp"
#include "stage/isolate.hpp"
#include "stage/net.hpp"
#include "stage/proc.hpp"
#include "stage/scene.hpp"

// A test that needs raw sockets fails, with the reason, where it cannot have them.
#define REQUIRE_RAW_PRIVILEGE()                                                        \
    ASSERT_TRUE(stage::have_raw_privilege())                                           \
        << "this test opens raw sockets: run it as root (./crosstalk test does so in " \
           "private namespaces)"

// Assert a wait status, showing what happened instead.
#define EXPECT_EXIT_CODE(status, code) \
    EXPECT_TRUE(stage::exited_with(status, code)) << stage::describe_status(status)
#define ASSERT_EXIT_CODE(status, code) \
    ASSERT_TRUE(stage::exited_with(status, code)) << stage::describe_status(status)

// A test that acts as another local user fails, with the reason, without
// root; as root of a user namespace in which user nobody is not mapped (an
// ordinary user without subordinate ids) there is no other user to play,
// and it is skipped, saying why.
#define REQUIRE_ROOT()                                                                       \
    do {                                                                                     \
        ASSERT_TRUE(stage::have_root())                                                      \
            << "this test plays another local user: run it as root (./crosstalk test "       \
               "does so in private namespaces)";                                             \
        if (!stage::foreign_user_mapped())                                                   \
            GTEST_SKIP() << "this test plays user nobody, who is not mapped into this "      \
                            "user namespace: the user running the tests has no subordinate " \
                            "ids (/etc/subuid, /etc/subgid) to map";                         \
    } while (false)

// A test that starts rpcbind skips, with the reason, where rpcbind cannot
// run: it changes to its own user (_rpc) and group nogroup as it starts,
// and inside a user namespace made without subordinate ids neither exists.
#define REQUIRE_PORTMAPPER()                                                               \
    do {                                                                                   \
        if (!stage::foreign_user_mapped())                                                 \
            GTEST_SKIP() << "rpcbind changes to user _rpc and group nogroup, who are not " \
                            "mapped into this user namespace: the user running the tests " \
                            "has no subordinate ids (/etc/subuid, /etc/subgid) to map";    \
    } while (false)

// A test that starts a program at a chosen pid in a fresh pid namespace
// (stage/pidns.hpp) needs root, and skips under ThreadSanitizer: something
// of its run-time takes a pid in the fresh namespace between the fillers
// and the program (seen: 11, not 10).
#if defined(__SANITIZE_THREAD__)
#define REQUIRE_CHOSEN_PIDS()                                                               \
    do {                                                                                    \
        REQUIRE_ROOT();                                                                     \
        GTEST_SKIP() << "a program cannot be placed at a chosen pid under ThreadSanitizer"; \
    } while (false)
#else
#define REQUIRE_CHOSEN_PIDS() REQUIRE_ROOT()
#endif
