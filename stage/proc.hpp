// What /proc tells a test about the processes it started, reading a whole
// file, and a byte-string helper for exact wire bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace stage {

// The whole of a file (a program's output file, a /proc file), read with
// plain read(2); empty once the file cannot be read, as when a /proc file's
// process has just ended (a read of a vanished process's /proc/PID/stat
// fails with ESRCH, which a C++ stream buffer would throw as an exception).
std::string read_file(const std::string& path);

// The system call a process is blocked in (its number, from
// /proc/PID/syscall), or -1 while it runs, while a tracer holds it, or
// once it is gone.
long blocked_in(pid_t pid);

// The state letter of a process from /proc/PID/stat ('R', 'S', 'T' for
// stopped, 'Z' ...), or 0 once it is gone.
char state_of(pid_t pid);

// The CPU time a process has used so far, user and system, in seconds (0
// once it is gone).
double cpu_seconds(pid_t pid);

// The children of `parent`, found by their parent pid in /proc; with
// `live_only`, zombies are left out. Processes that vanish meanwhile are
// skipped.
std::vector<pid_t> children_of(pid_t parent, bool live_only = false);

// How many descriptors a process has open, and how many threads it runs
// (0 once it is gone): what a leak check compares before and after.
size_t open_descriptors(pid_t pid);
size_t threads_of(pid_t pid);

// ThreadSanitizer starts a thread of its own in a program once the program
// starts its first thread: it is none of the program's threads, but
// threads_of counts it. (The programs are built with the tests' sanitizer.)
#ifdef __SANITIZE_THREAD__
inline constexpr size_t sanitizer_threads = 1;
#else
inline constexpr size_t sanitizer_threads = 0;
#endif

// Bytes from a list of values 0..255, e.g. bytes({0x40, 0x1F, 1, 0}).
std::string bytes(std::initializer_list<unsigned> list);

}  // namespace stage
