#pragma once
// Small helpers shared by the decoder tests: fixture lookup, whole-file
// reads, and draining a reader into 16-bit samples.
#include "decode/audio_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmo::testutil {

// Path of a fixture made by the fixtures_*.sh scripts ($VELMO_FIXTURES/name).
inline std::string fixturePath(const std::string& name) {
    const char* dir = std::getenv("VELMO_FIXTURES");
    EXPECT_NE(dir, nullptr) << "VELMO_FIXTURES is not set";
    return std::string(dir ? dir : ".") + "/" + name;
}

// Whole file as bytes; empty (and a test failure) when it cannot be read.
inline std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// Little-endian 16-bit samples of a byte sequence; a trailing odd byte is dropped.
inline std::vector<int16_t> bytesToS16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// Raw s16le file as samples.
inline std::vector<int16_t> readRawS16(const std::string& path) { return bytesToS16(readFileBytes(path)); }

// Reads r with bufSize-byte buffers until the first status other than
// success and returns every byte delivered as samples. The final status goes
// to *last. A reader that keeps answering success without data fails the
// test instead of hanging it.
inline std::vector<int16_t> decodeAll(decode::audioReader& r, size_t bufSize = 4096, Status* last = nullptr) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buf(bufSize);
    int idle = 0;
    for (;;) {
        const decode::ReadResult res = r.Read(buf.data(), buf.size());
        EXPECT_LE(res.n, buf.size());
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
        if (!res.status.isOk()) {
            if (last) *last = res.status;
            break;
        }
        if (res.n == 0 && ++idle > 1000) {
            ADD_FAILURE() << "reader returns no data and no end";
            if (last) *last = Status::error("stalled");
            break;
        }
        if (res.n > 0) idle = 0;
    }
    return bytesToS16(bytes);
}

// Index of the first sample where a and b differ by more than tol over their
// common length, or -1 when they agree.
inline long firstMismatch(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int tol = 0,
                          size_t aFrom = 0, size_t bFrom = 0) {
    for (size_t i = 0; aFrom + i < a.size() && bFrom + i < b.size(); ++i) {
        const int d = a[aFrom + i] - b[bFrom + i];
        if (d > tol || d < -tol) return static_cast<long>(i);
    }
    return -1;
}

// The first two channels of interleaved samples; mono is duplicated.
inline std::vector<int16_t> toStereo(const std::vector<int16_t>& s, int channels) {
    std::vector<int16_t> out;
    const size_t ch = static_cast<size_t>(channels);
    out.reserve(s.size() / ch * 2);
    for (size_t i = 0; i + ch <= s.size(); i += ch) {
        out.push_back(s[i]);
        out.push_back(ch > 1 ? s[i + 1] : s[i]);
    }
    return out;
}

} // namespace velmo::testutil
