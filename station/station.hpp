// The station's shared record: the platform table.
//
// Platform processes publish themselves in a 24-byte shared memory segment
// keyed with ftok(".", 37): one word per platform (non-zero while the
// platform can take a train) and the process ids of the platform processes,
// which the station master wakes with SIGUSR1 after each train it sends.
// Words are 32-bit, in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int station_project_id = 37;
inline constexpr int platform_count = 3;

// The port of platform n (1..3) is 8000 + n; the station master is on 8000.
inline constexpr int station_port = 8000;

struct platform_table {
    int32_t platform[platform_count];  // non-zero: platform n+1 is free
    int32_t pid[platform_count];       // a platform process, 0 when none published
};
static_assert(sizeof(platform_table) == 24);
static_assert(offsetof(platform_table, pid) == 12);
