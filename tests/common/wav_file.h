#pragma once
// 16-bit PCM stereo WAV files for tests that need a real file to play or
// analyse: given samples, or `silentMs` of silence then a sine tone up to
// `totalMs`.
#include "core/files.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo::testing {

// Interleaved stereo samples as a 16-bit PCM WAV file.
inline void writeStereoWav(const std::string& path, const std::vector<int16_t>& pcm, int rate = 44100) {
    const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
    std::string d;
    auto u32 = [&](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    d += "RIFF";
    u32(36 + bytes);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 4);
    u16(4);
    u16(16);
    d += "data";
    u32(bytes);
    d.append(reinterpret_cast<const char*>(pcm.data()), bytes);
    writeFileAtomic(path, d);
}

inline void writeToneWav(const std::string& path, int totalMs, double freq = 440, int silentMs = 0,
                         double amplitude = 8000, int rate = 44100) {
    const int frames = static_cast<int>(static_cast<int64_t>(rate) * totalMs / 1000);
    const int silent = static_cast<int>(static_cast<int64_t>(rate) * silentMs / 1000);
    std::vector<int16_t> pcm;
    pcm.reserve(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(i < silent ? 0 : amplitude * std::sin(2 * M_PI * freq * i / rate));
        pcm.push_back(v);
        pcm.push_back(v);
    }
    writeStereoWav(path, pcm, rate);
}

} // namespace velmo::testing
