/*
 * Checks the reduction of a waveform to a fixed number of points, first on small hand-worked
 * inputs with exact outputs, then on a track-length input with a single spike moved through it.
 */
#include "analysis/envelope.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::analysis {
namespace {

struct EnvelopeCase {
    const char* name;
    std::vector<float> in;
    // Points asked for; signed, so the table can also pass zero and a negative count.
    int n;
    std::vector<float> out;
};

TEST(DownsampleEnvelope, Cases) {
    const EnvelopeCase cases[] = {
        {"empty input", {}, 300, {}},
        {"n below 1", {1, 2, 3}, 0, {}},
        {"n negative", {1, 2, 3}, -5, {}},
        {"n values or fewer come back unchanged, negatives too", {0.5f, -0.25f}, 2, {0.5f, -0.25f}},
        // Ranges [0,3), [3,6), [6,10): each output is its range's maximum.
        {"10 to 3", {1, 9, 2, 3, 4, 8, 5, 6, 7, 10}, 3, {9, 8, 10}},
        {"a range of negatives gives 0", {-1, -2, -3, -4, 5, 6}, 3, {0, 0, 6}},
        {"7 to 2", {1, 2, 3, 7, 4, 5, 6}, 2, {3, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(downsampleEnvelope(c.in, c.n), c.out) << c.name;
}

TEST(DownsampleEnvelope, CoversEveryValueExactlyOnce) {
    // 12919 chunks (ten minutes at 44.1 kHz) to 300 points: each point holds
    // 43 or 44 chunks, and a spike anywhere shows in exactly one point.
    const size_t len = 12919;
    // Both ends, the middle, and 42 and 43, which straddle the first boundary when point 0 holds
    // 43 chunks.
    for (size_t spike : {size_t{0}, size_t{42}, size_t{43}, size_t{6459}, len - 1}) {
        std::vector<float> v(len, 0.1f);
        v[spike] = 1;
        const auto out = downsampleEnvelope(v, 300);
        ASSERT_EQ(out.size(), 300u);
        int ones = 0;
        size_t at = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            // Exact comparison works because a maximum copies its input value unchanged.
            if (out[i] == 1.0f) {
                ++ones;
                at = i;
            }
        }
        EXPECT_EQ(ones, 1) << spike;
        // The last spike gives 12918 × 300 / 12919 ≈ 299.98 against point 299, hence a tolerance
        // of one whole point.
        EXPECT_NEAR(static_cast<double>(at), static_cast<double>(spike) * 300 / len, 1.0) << spike;
    }
}

} // namespace
} // namespace velmo::analysis
