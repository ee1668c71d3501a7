// Ogg Opus reader: page reassembly, packet bounds, granule seeking.
#include "decode/readers.h"
#include "fuzz_reader.h"

#include <ogg/ogg.h>

#include <cstring>
#include <vector>

namespace {

// Almost every mutation breaks a page checksum, which would keep the fuzzer
// at the page layer. Inputs of even length get their pages' checksums
// rewritten, so mutations reach packet assembly, decoding and seeking; odd
// lengths go in untouched and keep the checksum paths covered.
void fixChecksums(std::vector<uint8_t>& b) {
    size_t at = 0;
    while (at + 27 <= b.size()) {
        if (std::memcmp(&b[at], "OggS", 4) != 0) {
            ++at;
            continue;
        }
        const size_t nseg = b[at + 26];
        if (at + 27 + nseg > b.size()) return;
        size_t body = 0;
        for (size_t i = 0; i < nseg; ++i) body += b[at + 27 + i];
        if (at + 27 + nseg + body > b.size()) return;
        ogg_page pg;
        pg.header = &b[at];
        pg.header_len = static_cast<long>(27 + nseg);
        pg.body = &b[at + 27 + nseg];
        pg.body_len = static_cast<long>(body);
        ogg_page_checksum_set(&pg);
        at += 27 + nseg + body;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    if (size % 2 == 0) fixChecksums(buf);
    return velmo::fuzz::fuzzReader(buf.data(), buf.size(), [](velmo::ByteSource& src) {
        return velmo::decode::newOggOpusReader(src);
    });
}
