// Moving a process into private namespaces, so that fixed ports, IPC keys
// and an rpcbind of our own never meet those of another test or the host.
#pragma once

#include <string>

namespace stage {

// Enter fresh network, IPC and mount namespaces, bring loopback up, make
// mounts private and put a private tmpfs on /run. An ordinary user first
// enters a user namespace of its own, as its root. Returns true when
// isolated; false (after saying why on stderr) when refused.
bool isolate();

// For a test process that could not isolate itself: wait until no other such
// test of this user runs, and hold that turn until the process ends. Tests
// that share the host's ports, keys and /run then take turns instead of
// meeting one another.
void take_turn();

// Where take_turn's lock lives: in the user's runtime directory, or else in
// /tmp under the user's id.
std::string turn_lock_path();

// Opens (making it if need be) the lock file at `path`; -1, said on stderr,
// when it cannot, or when it is not a plain file of this user's (another
// user may make it first, in /tmp, and never let go of it).
int open_turn_lock(const std::string& path);

}  // namespace stage
