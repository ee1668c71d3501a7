#include "analysis/tempo.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::analysis {
namespace {

// An envelope of n values at rate 100, 0 except a 1 every `every` values.
std::vector<double> pulses(size_t n, size_t every) {
    std::vector<double> e(n, 0.0);
    for (size_t i = every; i < n; i += every) e[i] = 1;
    return e;
}

struct TempoCase {
    const char* name;
    std::vector<double> envelope;
    double bpm;
};

TEST(DetectBPM, Cases) {
    const TempoCase cases[] = {
        {"empty", {}, 0},
        {"399 values: under four seconds", pulses(399, 60), 0},
        {"400 values are analysed", pulses(400, 60), 100},
        {"constant, no rise anywhere", std::vector<double>(3000, 0.7), 0},
        {"falling only", [] {
             std::vector<double> e(3000);
             for (size_t i = 0; i < e.size(); ++i) e[i] = 1.0 - static_cast<double>(i) / 3000;
             return e;
         }(), 0},
        {"every 60 values: 100 BPM", pulses(3000, 60), 100},
        // Every multiple of the period scores the same; the slowest tempo wins.
        {"every 50 values: 60, not 120", pulses(3000, 50), 60},
        {"every 40 values: 75 (lag 80)", pulses(3000, 40), 75},
        {"every 30 values: 67 (lag 90)", pulses(3000, 30), 67},
        // 115 and 116 BPM both round to lag 52: the earlier one stays.
        {"every 52 values: 115", pulses(3000, 52), 115},
        {"every 70 values: 86", pulses(3000, 70), 86},
    };
    for (const auto& c : cases) EXPECT_EQ(detectBPM(c.envelope, 100), c.bpm) << c.name;
}

TEST(DetectBPM, UsesTheGivenRate) {
    // A click every 0.6 s at 50 values per second: lag 30, which 99, 100
    // and 101 BPM all round to, so 99.
    EXPECT_EQ(detectBPM(pulses(1500, 30), 50), 99);
    EXPECT_EQ(detectBPM(pulses(199, 30), 50), 0);  // under four seconds
}

TEST(DetectBPM, AnyResultIsAWholeTempoInRange) {
    // Irregular onsets: whatever wins, it is a whole number from 60 to 200.
    std::vector<double> e(4000, 0.0);
    unsigned x = 12345;
    for (auto& v : e) {
        x = x * 1103515245u + 12345u;
        v = ((x >> 16) & 0xff) / 255.0;
    }
    const double bpm = detectBPM(e, 100);
    EXPECT_GE(bpm, 60);
    EXPECT_LE(bpm, 200);
    EXPECT_EQ(bpm, static_cast<int>(bpm));
}

} // namespace
} // namespace velmo::analysis
