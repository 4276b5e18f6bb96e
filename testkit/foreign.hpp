// Another local user, for the tests of what a hostile neighbour can do
// first: make a System V object under a scenario's key, say.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testkit {

// The user the hostile neighbour runs as: nobody.
inline constexpr unsigned foreign_uid = 65534;

// Drops this process for good to user and group nobody, supplementary
// groups included; false, with errno set, when a step fails. Only system
// calls: safe between fork and exec.
bool become_foreign_user();

// Runs `work` in a forked child that has dropped to user and group nobody;
// true when the drop worked and `work` returned true. Needs root (a test
// checks have_root() first and fails with a clear message without it).
bool as_foreign_user(const std::function<bool()>& work);

bool have_root();

// Whether user and group nobody exist here: always outside a user namespace;
// inside one only when the ids mapped into it (an ordinary user's
// subordinate ids) reach that far.
bool foreign_user_mapped();

// A System V key as the programs name it in a refusal: "0x" and 8 hex digits.
inline std::string key_text(key_t key) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
    return text;
}

}  // namespace testkit
