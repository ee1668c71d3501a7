#pragma once
// Shared body of the reader harnesses: open an in-memory file, read it to the
// end, seek a few times and read again. Rejections (velmo::Error) are fine;
// crashes, sanitizer reports, leaks, hangs and unbounded memory are findings.
#include "core/byte_source.h"
#include "core/error.h"
#include "decode/audio_reader.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace velmo::fuzz {

using Open = std::function<std::unique_ptr<decode::audioReader>(ByteSource&)>;

// Reads until the first status other than success, at most maxCalls times so
// that a huge but valid stream stays quick. A reader that keeps answering
// success with no data would hang its consumer: that aborts.
inline void drain(decode::audioReader& r, int maxCalls) {
    static uint8_t buf[4096];
    int idle = 0;
    for (int i = 0; i < maxCalls; ++i) {
        const decode::ReadResult res = r.Read(buf, sizeof buf);
        if (res.n > sizeof buf) std::abort();
        if (!res.status.isOk()) return;
        idle = res.n == 0 ? idle + 1 : 0;
        if (idle > 1000) std::abort();
    }
}

inline int fuzzReader(const uint8_t* data, size_t size, const Open& open) {
    MemorySource src(data, size);
    std::unique_ptr<decode::audioReader> r;
    try {
        r = open(src);
    } catch (const Error&) {
        return 0;
    }
    // The figures must be callable on any opened reader.
    (void)r->SampleRate();
    (void)r->Channels();
    (void)r->DurationMs();
    (void)r->Bitrate();
    (void)r->Format();
    drain(*r, 2000);
    for (int64_t ms : {int64_t{0}, int64_t{700}, int64_t{40}, int64_t{3600} * 1000}) {
        if (r->SeekMs(ms).isOk()) drain(*r, 64);
    }
    return 0;
}

} // namespace velmo::fuzz
