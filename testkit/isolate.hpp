// Moving a process into private namespaces, so that fixed ports, IPC keys
// and an rpcbind of our own never meet those of another test or the host.
#pragma once

namespace testkit {

// As root: enter fresh network, IPC and mount namespaces, bring loopback up,
// make mounts private and put a private tmpfs on /run. Returns true when
// isolated; false (after saying why on stderr) when not root or refused.
bool isolate();

// For a test process that could not isolate itself: wait until no other such
// test of this user runs, and hold that turn until the process ends. Tests
// that share the host's ports, keys and /run then take turns instead of
// meeting one another.
void take_turn();

}  // namespace testkit
