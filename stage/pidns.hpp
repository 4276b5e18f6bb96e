// A fresh pid namespace for the processes a test starts, where small pids
// such as 10 (which some programs also use as a fixed message type) are
// really given out.
#pragma once

#include <sys/types.h>

#include "stage/scene.hpp"

namespace stage {

// While it lives, the processes this one starts are born in a fresh pid
// namespace (as root), whose pid 1 is a small init of its own that reaps
// orphans. Make it before the Scene whose processes go there: the scene
// ends them first, then the init ends (once it has gone the kernel waits
// for every process of the namespace to be reaped, so a scene process
// ended after it would wait for ever). After it, processes are born in our
// namespace again: a process whose children go to another one cannot start
// threads, which a sanitizer may need.
class FreshPidNamespace {
   public:
    FreshPidNamespace();
    ~FreshPidNamespace();
    FreshPidNamespace(const FreshPidNamespace&) = delete;
    FreshPidNamespace& operator=(const FreshPidNamespace&) = delete;
    bool entered() const { return init_ > 0; }

   private:
    int ours_;
    pid_t init_ = -1;
};

// A process's pid inside its own pid namespace (the last number of NSpid in
// /proc/PID/status); 0 once it is gone.
pid_t inner_pid(pid_t pid);

// Starts short-lived fillers in `scene` until the next process started
// there gets pid `next` in the fresh namespace; false if that cannot be
// (a pid at or past `next` is taken already).
bool fill_pids_before(Scene& scene, pid_t next);

}  // namespace stage
