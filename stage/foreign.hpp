// Another local user, for the tests of what a hostile neighbour can do
// first: make a System V object under a scenario's key, say.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace stage {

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

// Opens `dir` to everyone, as /tmp is (mode 1777), and makes the FIFO `name`
// in it as user nobody, mode 0666: a neighbour who came first. Needs root.
bool plant_foreign_fifo(const std::string& dir, const std::string& name);

// The three kinds of System V object the programs get under their keys.
enum class ipc_kind { segment, queue, semaphores };

// Makes the object of `kind` under `key` with `mode`, as whoever runs this
// (a segment of `count` bytes, a set of `count` semaphores; a queue takes
// no count), as a peer that starts first would. True when it was made.
bool make_ipc(ipc_kind kind, key_t key, size_t count, int mode);

// The permission bits (0777) of the object of `kind` under `key`, or -1.
int ipc_mode(ipc_kind kind, key_t key);

// Makes `dir` a directory everyone may write to (mode 1777, as /tmp) and,
// as user nobody, writes an executable script `name` there (mode 0755) that
// creates the file `marker` (a full path) when it runs: a program planted
// under the name another program starts. True when planted.
bool plant_foreign_script(const std::string& dir, const std::string& name,
                          const std::string& marker);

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

}  // namespace stage
