// Taxi: the taxi program the travel agent starts for every trip.
//
// Agent runs it as "./Taxi LOCATION SPOT" from its own directory; it says
// where it drives, by its process id (the one the agent reported to the
// customer), and ends.
//
//   Taxi LOCATION SPOT
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: Taxi LOCATION SPOT\n");
        return 2;
    }
    printf("Taxi %d: driving from location %s to spot %s\n", static_cast<int>(getpid()), argv[1],
           argv[2]);
    return 0;
}
