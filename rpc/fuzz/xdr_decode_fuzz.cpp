// Feeds every XDR decoder of the three interfaces arbitrary bytes on an
// xdrmem stream, the way the servers and stubs decode what arrives. The
// first byte chooses how much of the input the stream may see, so both the
// inline window and the field-by-field path are taken.
#include <rpc/rpc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rpc/arithplan/arithplan.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tricalc/tricalc.hpp"

template <typename Record>
static void decode(bool_t (*codec)(XDR*, Record*), std::vector<char>& bytes) {
    Record record;
    std::memset(&record, 0, sizeof record);
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    codec(&xdrs, &record);
    xdr_destroy(&xdrs);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t visible = std::min<size_t>(size - 1, data[0]);
    std::vector<char> bytes(data + 1, data + 1 + visible);
    decode(xdr_operations, bytes);
    decode(xdr_Operation, bytes);
    decode(xdr_square_in, bytes);
    decode(xdr_square_out, bytes);
    return 0;
}
