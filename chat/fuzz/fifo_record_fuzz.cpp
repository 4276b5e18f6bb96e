// Feeds MuxTalker's printing of an incoming FIFO record any 266 bytes.
#include <cstdint>
#include <cstring>

#include "chat/chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fifo_record record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    print_record(record);
    return 0;
}
