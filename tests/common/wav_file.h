#pragma once
// Writes a 16-bit PCM stereo WAV: `silentMs` of silence, then a sine tone up
// to `totalMs`. Tests that need a real file to play or analyse use it.
#include "core/files.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace velmo::testing {

inline void writeToneWav(const std::string& path, int totalMs, double freq = 440, int silentMs = 0,
                         double amplitude = 8000, int rate = 44100) {
    const int frames = static_cast<int>(static_cast<int64_t>(rate) * totalMs / 1000);
    const int silent = static_cast<int>(static_cast<int64_t>(rate) * silentMs / 1000);
    std::string d;
    auto u32 = [&](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    d += "RIFF";
    u32(36 + frames * 4);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    d += "data";
    u32(frames * 4);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(i < silent ? 0 : amplitude * std::sin(2 * M_PI * freq * i / rate));
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v));
    }
    writeFileAtomic(path, d);
}

} // namespace velmo::testing
