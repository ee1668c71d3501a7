#pragma once
// Writing decoded samples out under the reader contract: 16-bit little-endian.
#include <cstddef>
#include <cstdint>

namespace velmo::decode {

inline void putSamplesLE(uint8_t* out, const int16_t* in, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(in[i]);
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

} // namespace velmo::decode
