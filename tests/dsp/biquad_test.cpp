#include "dsp/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmo::dsp {
namespace {

constexpr double kPi = 3.141592653589793;

// Level ratio (RMS out / RMS in) of a sine of freq Hz through the chain,
// after two seconds of settling, on both channels (the right channel at half
// amplitude, so a mix-up of the channels' state would show).
struct Gains {
    double left, right;
};
Gains sineGain(std::vector<biquad> chain, double freq, double rate) {
    const int settle = static_cast<int>(2 * rate), measure = static_cast<int>(0.5 * rate);
    double inSq = 0, outL = 0, outR = 0;
    for (int n = 0; n < settle + measure; ++n) {
        float x = static_cast<float>(0.25 * std::sin(2 * kPi * freq * n / rate));
        float l = x, r = x / 2;
        for (biquad& b : chain) {
            auto [yl, yr] = b.process(l, r);
            l = yl;
            r = yr;
        }
        if (n >= settle) {
            inSq += double(x) * x;
            outL += double(l) * l;
            outR += double(r) * r;
        }
    }
    return {std::sqrt(outL / inSq), std::sqrt(4 * outR / inSq)};
}

double dB(double g) { return 20 * std::log10(g); }

struct ResponseCase {
    std::string name;
    Band band;
    double rate, freq, expectDB, tolDB;
};

class FilterResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(FilterResponse, SettledSineLevel) {
    const ResponseCase& c = GetParam();
    auto chain = buildEQFilters({c.band}, c.rate);
    ASSERT_EQ(chain.size(), 1u);
    const Gains g = sineGain(chain, c.freq, c.rate);
    EXPECT_NEAR(dB(g.left), c.expectDB, c.tolDB);
    EXPECT_NEAR(dB(g.right), c.expectDB, c.tolDB);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, FilterResponse,
    ::testing::Values(
        // +6 dB at 1 kHz doubles a 1 kHz sine and leaves 100 Hz alone.
        ResponseCase{"peak_at_centre", {BandType::Peak, 1000, 6, 1.41}, 44100, 1000, 6.0, 0.05},
        ResponseCase{"peak_far_below", {BandType::Peak, 1000, 6, 1.41}, 44100, 100, 0.0, 0.2},
        ResponseCase{"peak_cut", {BandType::Peak, 1000, -6, 1.41}, 48000, 1000, -6.0, 0.05},
        ResponseCase{"lowshelf_below", {BandType::LowShelf, 200, 6, 0.9}, 44100, 30, 6.0, 0.2},
        ResponseCase{"lowshelf_above", {BandType::LowShelf, 200, 6, 0.9}, 44100, 8000, 0.0, 0.2},
        ResponseCase{"highshelf_above", {BandType::HighShelf, 3000, 6, 0.9}, 44100, 15000, 6.0, 0.3},
        ResponseCase{"highshelf_below", {BandType::HighShelf, 3000, 6, 0.9}, 44100, 100, 0.0, 0.2},
        ResponseCase{"highshelf_cut", {BandType::HighShelf, 3000, -9, 0.9}, 48000, 20000, -9.0, 0.3}),
    [](const auto& info) { return info.param.name; });

TEST(Biquad, LowPassIsButterworth) {
    // -3 dB at the corner, flat well below, steep well above.
    EXPECT_NEAR(dB(sineGain({lpfBiquad(1000, 44100)}, 1000, 44100).left), -3.01, 0.05);
    EXPECT_NEAR(dB(sineGain({lpfBiquad(1000, 44100)}, 50, 44100).left), 0.0, 0.05);
    EXPECT_LT(dB(sineGain({lpfBiquad(1000, 44100)}, 10000, 44100).left), -38.0);
    biquad f = lpfBiquad(250, 48000);
    EXPECT_FLOAT_EQ(f.b0, f.b2);
    EXPECT_FLOAT_EQ(f.b1, 2 * f.b0);
}

TEST(Biquad, ProcessIsDirectFormOnePerChannel) {
    biquad f = peakingBiquad(1000, 44100, 6, 1.41);
    // Impulse on the left only: the right stays exactly zero, the left is
    // the textbook recursion.
    const float xs[4] = {1, 0, 0, 0};
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float x : xs) {
        const float want = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        auto [l, r] = f.process(x, 0);
        EXPECT_FLOAT_EQ(l, want);
        EXPECT_EQ(r, 0.0f);
        x2 = x1, x1 = x, y2 = y1, y1 = want;
    }
    EXPECT_EQ(f.x1r, 0.0f);
    EXPECT_EQ(f.y1r, 0.0f);
}

TEST(BuildEQFilters, FlatBandsGiveEmptyChain) {
    EXPECT_TRUE(buildEQFilters({{BandType::LowShelf, 60, 0, 0.9}, {BandType::Peak, 1000, 0, 1.41},
                                {BandType::HighShelf, 12000, 0, 0.9}},
                               44100)
                    .empty());
    EXPECT_TRUE(buildEQFilters({}, 44100).empty());
}

bool sameCoefficients(const biquad& a, const biquad& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

TEST(BuildEQFilters, BandRules) {
    const biquad peak141 = peakingBiquad(1000, 44100, 6, 1.41);
    // A peak without a positive Q uses 1.41.
    for (double q : {0.0, -2.0}) {
        auto c = buildEQFilters({{BandType::Peak, 1000, 6, q}}, 44100);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_TRUE(sameCoefficients(c[0], peak141)) << "q " << q;
    }
    // Shelves ignore Q.
    EXPECT_TRUE(sameCoefficients(buildEQFilters({{BandType::LowShelf, 60, 4, 0.3}}, 44100)[0],
                                 buildEQFilters({{BandType::LowShelf, 60, 4, 7}}, 44100)[0]));
    EXPECT_TRUE(sameCoefficients(buildEQFilters({{BandType::HighShelf, 9000, 4, 0.3}}, 44100)[0],
                                 highShelfBiquad(9000, 44100, 4)));
    // A 0 dB band is skipped whatever its type; order is kept.
    auto chain = buildEQFilters({{BandType::HighShelf, 500, 0, 1},
                                 {BandType::LowShelf, 60, 3, 0},
                                 {BandType::Peak, 1000, 0, 1},
                                 {BandType::HighShelf, 9000, -3, 0}},
                                44100);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(sameCoefficients(chain[0], lowShelfBiquad(60, 44100, 3)));
    EXPECT_TRUE(sameCoefficients(chain[1], highShelfBiquad(9000, 44100, -3)));
    // Every filter starts from zero state.
    EXPECT_EQ(chain[0].y1l, 0.0f);
    EXPECT_EQ(chain[1].x2r, 0.0f);
}

TEST(BuildEQFilters, BandsAboveHalfTheRateAreLeftOut) {
    // The default 16 kHz shelf with a gain, on a 22050 Hz track: designed
    // as is it would be unstable; the chain leaves it out and stays bounded.
    const std::vector<Band> bands = {{BandType::Peak, 1000, 3, 1.41}, {BandType::HighShelf, 16000, 6, 0.9}};
    EXPECT_EQ(buildEQFilters(bands, 44100).size(), 2u);
    auto chain = buildEQFilters(bands, 22050);
    ASSERT_EQ(chain.size(), 1u);
    const Gains g = sineGain(chain, 5000, 22050);
    EXPECT_TRUE(std::isfinite(g.left));
    EXPECT_LT(g.left, 2.0);
    EXPECT_TRUE(buildEQFilters({{BandType::Peak, 4000, 6, 1.41}}, 8000).empty());
    EXPECT_TRUE(buildEQFilters({{BandType::Peak, 0, 6, 1.41}}, 8000).empty());
}

} // namespace
} // namespace velmo::dsp
