/*
 * Checks the audio analysis from the transform up: fftReal against a plain Fourier sum, then the
 * 32 bands computed through the Hann window, and the scaling of an RMS level for display. The band
 * cases mostly feed sines from sineAtBin, since a whole number of cycles in the window puts the
 * sine on one bin and makes the expected level easy to state. Each test builds its own input.
 */
#include "dsp/bands.h"
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace velmo::dsp {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(FftReal, MatchesDirectTransform) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-1, 1);
    for (size_t n : {2u, 16u, 2048u}) {
        std::vector<double> x(n);
        for (double& v : x) v = d(rng);
        const auto X = fftReal(x);
        ASSERT_EQ(X.size(), n / 2);
        // The direct sum takes n steps per bin, so at n = 2048 just every 97th bin is compared: 0,
        // 97, ... 970.
        for (size_t k = 0; k < n / 2; k += (n > 64 ? 97 : 1)) {
            std::complex<double> want = 0;
            for (size_t t = 0; t < n; ++t) want += x[t] * std::polar(1.0, -2 * kPi * double(k * t) / double(n));
            EXPECT_NEAR(X[k].real(), want.real(), 1e-9 * double(n)) << "n " << n << " k " << k;
            EXPECT_NEAR(X[k].imag(), want.imag(), 1e-9 * double(n)) << "n " << n << " k " << k;
        }
    }
    // Sign convention: a sine at bin k has a negative imaginary part there.
    std::vector<double> s(64);
    for (size_t t = 0; t < s.size(); ++t) s[t] = std::sin(2 * kPi * 5 * double(t) / 64);
    // A unit sine over n samples puts n / 2 in its own bin, here 64 / 2 = 32.
    EXPECT_NEAR(fftReal(s)[5].imag(), -32.0, 1e-9);
    EXPECT_THROW(fftReal(std::vector<double>(48)), std::invalid_argument);
}

std::vector<float> sineAtBin(double bin, double amp = 1.0) {
    std::vector<float> x(kBandWindow);
    for (int i = 0; i < kBandWindow; ++i) x[i] = static_cast<float>(amp * std::sin(2 * kPi * bin * i / kBandWindow));
    return x;
}

int loudestBand(const Bands& b) { return static_cast<int>(std::max_element(b.begin(), b.end()) - b.begin()); }

TEST(ComputeBands, FullScaleKiloHertzSine) {
    std::vector<float> x(kBandWindow);
    for (int i = 0; i < kBandWindow; ++i) x[i] = static_cast<float>(std::sin(2 * kPi * 1000.0 * i / 44100));
    const Bands b = computeBands(x.data(), 44100);
    // 1 kHz lies in band 16 (40*450^(16/32) = 848 Hz .. 40*450^(17/32) = 1023 Hz).
    EXPECT_EQ(loudestBand(b), 16);
    EXPECT_GT(b[16], 0.4);
    EXPECT_LT(b[16], 0.51);
    EXPECT_LT(b[20], 0.01);
}

TEST(ComputeBands, BandEdgesInBins) {
    // Bin-centred sines: magnitude / 1024 with the Hann window is about half
    // the amplitude at the sine's own bin.
    struct Case {
        int rate;
        double bin;
        int band;
    };
    // Band 31 starts at 40*450^(31/32) = 14872 Hz. At 44100 / 2048 = 21.53 Hz per bin that is
    // 690.7, so bin 690 is its first and 689 still falls in band 30; at 48000 Hz the start is
    // 634.5, hence 634.
    for (const Case& c : {Case{44100, 1, 0}, Case{44100, 690, 31}, Case{44100, 834, 31}, Case{44100, 689, 30},
                          Case{48000, 634, 31}, Case{48000, 767, 31}, Case{48000, 633, 30}}) {
        const Bands b = computeBands(sineAtBin(c.bin).data(), c.rate);
        EXPECT_NEAR(b[c.band], 0.5, 0.01) << c.rate << " Hz, bin " << c.bin;
    }
    // At 44100 Hz bands 1 and 2 are both bin 2 alone.
    const Bands two = computeBands(sineAtBin(2).data(), 44100);
    EXPECT_EQ(two[1], two[2]);
    EXPECT_NEAR(two[1], 0.5, 0.01);
    // Above band 31 (bin 835 and up at 44100) nothing is counted as band 31
    // beyond window leakage.
    EXPECT_LT(computeBands(sineAtBin(845).data(), 44100)[31], 0.001);
}

TEST(ComputeBands, SilenceAndBadRate) {
    std::vector<float> zero(kBandWindow, 0.0f);
    for (double v : computeBands(zero.data(), 44100)) EXPECT_EQ(v, 0.0);
    for (double v : computeBands(sineAtBin(10).data(), 0)) EXPECT_EQ(v, 0.0);
}

TEST(RmsToDisplay, Scale) {
    EXPECT_DOUBLE_EQ(rmsToDisplay(1.0), 1.0);
    // 0.1778 is -15 dB and 0.0316 is -30 dB: the scale is linear in decibels, from 0 at -30 dB to
    // 1 at 0 dB, and clamped outside.
    EXPECT_NEAR(rmsToDisplay(0.1778), 0.5, 0.001);
    EXPECT_NEAR(rmsToDisplay(0.0316), 0.0, 0.001);
    EXPECT_EQ(rmsToDisplay(0.01), 0.0);
    EXPECT_EQ(rmsToDisplay(9e-11), 0.0);
    EXPECT_EQ(rmsToDisplay(0.0), 0.0);
    EXPECT_EQ(rmsToDisplay(-1.0), 0.0);
    EXPECT_EQ(rmsToDisplay(4.0), 1.0);
}

TEST(HannWindow, Shape) {
    const auto& w = hannWindow();
    EXPECT_EQ(w[0], 0.0);
    // A last sample of zero makes the window symmetric, with its peak between samples 1023 and
    // 1024, so sample 1023 is just under 1.
    EXPECT_NEAR(w[2047], 0.0, 1e-15);
    EXPECT_NEAR(w[1023], 1.0, 1e-5);
}

} // namespace
} // namespace velmo::dsp
