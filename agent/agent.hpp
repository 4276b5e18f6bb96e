// What the travel agent, its customers and its taxis share.
//
// Everything is keyed with ftok(".", 37): the spot table, a 1020-byte shared
// memory segment of 255 process-id slots indexed by tourist spot (0..254),
// in which each agent publishes itself for the spots it serves; and the
// agent queue, one message queue that carries trip requests (typed with the
// process id of the agent that is to serve them) and taxi reports (type 10).
// Numbers are 32-bit in the host's byte order; the sizes handed to the queue
// calls count the payload only, as msgsnd(2) wants.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int agent_project_id = 37;
inline constexpr int spot_count = 255;
inline constexpr long taxi_report_type = 10;

struct spot_table {
    int32_t agent[spot_count];  // pid of the agent that serves the spot, 0: none
};
static_assert(sizeof(spot_table) == 1020);

static_assert(sizeof(long) == 8, "message types are 64-bit");

struct trip_request {
    long type;  // pid of the agent that is to serve it
    int32_t location;
    int32_t spot;
};
inline constexpr size_t trip_request_size = 8;
static_assert(sizeof(trip_request) == sizeof(long) + trip_request_size);

struct taxi_report {
    long type;  // always taxi_report_type
    char reserved[16];
    int32_t taxi;  // pid of the taxi process
};
inline constexpr size_t taxi_report_size = 20;
static_assert(offsetof(taxi_report, taxi) == sizeof(long) + 16);
