// WAV / G.711 parser through the format dispatch.
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return velmo::fuzz::fuzzReader(data, size, [](velmo::ByteSource& src) {
        return velmo::decode::openReader(src, ".wav");
    });
}
