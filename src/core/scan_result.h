#pragma once
// The analysis of one file: made by the analyser or rebuilt from the library,
// then read-only and shared by reference (queue, player, service).
#include <array>
#include <cstdint>
#include <vector>

namespace velmo {

struct ScanResult {
    double LUFS = 0;
    bool HasLUFS = false;
    std::array<double, 32> BandPeaks{};  // lowest band first
    int32_t StartOffsetMs = 0;           // end of the leading silence; 0 = none or not measured
    int32_t EndOffsetMs = 0;             // end of the last audible sound; 0 = none or not measured
    int32_t DurationMs = 0;
    int32_t SampleRate = 0;
    double BPM = 0;                      // 0 = unknown
    std::vector<float> Envelope;         // (left, right) pairs, at most 300; empty = absent
};

} // namespace velmo
