// Feeds CapsFilter's record loop any byte stream on its standard input, as
// the super-server's connection would deliver it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "services/caps_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int out = open("/dev/null", O_WRONLY);
    int in = memfd_create("caps-input", 0);
    if (in < 0 || out < 0) abort();
    if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) abort();
    lseek(in, 0, SEEK_SET);
    caps_filter(in, out);
    close(in);
    return 0;
}
