// WebM demuxer: EBML walking, element bounds, lacing, seeking.
#include "decode/readers.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return velmo::fuzz::fuzzReader(data, size, [](velmo::ByteSource& src) {
        return velmo::decode::newWebmReader(src);
    });
}
