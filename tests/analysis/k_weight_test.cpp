#include "analysis/k_weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace velmo::analysis {
namespace {

// Magnitude in dB at freq Hz of the biquad (b0, b1, b2, 1, a1, a2) at rate Hz.
double biquadDB(const double b[3], const double a[2], double freq, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * freq / rate);  // z^-1
    const std::complex<double> z2 = z1 * z1;
    return 20 * std::log10(std::abs((b[0] + b[1] * z1 + b[2] * z2) / (1.0 + a[0] * z1 + a[1] * z2)));
}

double responseDB(const kWeight& k, double freq, double rate) {
    const double b1[3] = {k.b0s1, k.b1s1, k.b2s1}, a1[2] = {k.a1s1, k.a2s1};
    const double b2[3] = {k.b0s2, k.b1s2, k.b2s2}, a2[2] = {k.a1s2, k.a2s2};
    return biquadDB(b1, a1, freq, rate) + biquadDB(b2, a2, freq, rate);
}

// The broadcast standard's published 48 kHz pre-filter.
double standardDB(double freq) {
    const double b1[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double a1[2] = {-1.69065929318241, 0.73248077421585};
    const double b2[3] = {1.0, -2.0, 1.0};
    const double a2[2] = {-1.99004745483398, 0.99007225036621};
    return biquadDB(b1, a1, freq, 48000) + biquadDB(b2, a2, freq, 48000);
}

TEST(KWeight, HighPassAt48kHzHasTheBroadcastDenominatorAndAScaledNumerator) {
    const kWeight k = newKWeight(48000);
    EXPECT_NEAR(k.a1s2, -1.99004745483398, 1e-12);
    EXPECT_NEAR(k.a2s2, 0.99007225036621, 1e-12);
    // (1, -2, 1) scaled by 1/(1+α) ≈ 0.99504, not the unscaled table.
    EXPECT_NEAR(k.b0s2, 0.99504, 1e-5);
    EXPECT_DOUBLE_EQ(k.b1s2, -2 * k.b0s2);
    EXPECT_DOUBLE_EQ(k.b2s2, k.b0s2);
}

// Within half a decibel of the standard's curve everywhere, and about a
// quarter below it at 1 kHz: the offset every stored loudness value carries.
TEST(KWeight, At48kHzFollowsTheStandardCurveLessAQuarterDecibel) {
    const kWeight k = newKWeight(48000);
    EXPECT_NEAR(standardDB(1000) - responseDB(k, 1000, 48000), 0.26, 0.01);
    for (double f : {20.0, 50.0, 100.0, 500.0, 2000.0, 5000.0, 10000.0, 20000.0})
        EXPECT_NEAR(responseDB(k, f, 48000), standardDB(f), 0.5) << f << " Hz";
}

// Designed per rate, the filter answers alike at every common rate.
TEST(KWeight, ResponseIsTheSameAtEveryRate) {
    const kWeight ref = newKWeight(48000);
    for (double rate : {32000.0, 44100.0, 88200.0, 96000.0}) {
        const kWeight k = newKWeight(rate);
        for (double f : {30.0, 100.0, 1000.0, 4000.0})
            EXPECT_NEAR(responseDB(k, f, rate), responseDB(ref, f, 48000), 0.02) << rate << " Hz rate, " << f << " Hz";
    }
}

TEST(KWeight, StartsFromSilenceAndStaysFinite) {
    kWeight k = newKWeight(44100);
    EXPECT_EQ(k.process(0), 0.0);
    double y = 0;
    for (int i = 0; i < 100000; ++i) y = k.process(1.0);  // DC is removed
    EXPECT_NEAR(y, 0, 1e-6);
}

} // namespace
} // namespace velmo::analysis
