#include "dsp/bands.h"

#include "dsp/fft.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace velmo::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Built during static initialisation so the audio thread never computes it.
const std::array<double, kBandWindow> kHann = [] {
    std::array<double, kBandWindow> w{};
    for (int i = 0; i < kBandWindow; ++i) w[i] = 0.5 * (1.0 - std::cos(kTwoPi * i / (kBandWindow - 1)));
    return w;
}();

} // namespace

const std::array<double, kBandWindow>& hannWindow() { return kHann; }

Bands computeBands(const float* samples, int sampleRate) {
    Bands out{};
    if (sampleRate <= 0) return out;
    std::array<double, kBandWindow> x;
    for (int i = 0; i < kBandWindow; ++i) x[i] = static_cast<double>(samples[i]) * kHann[i];
    std::array<std::complex<double>, kBandWindow> spectrum;
    fftReal(x.data(), kBandWindow, spectrum.data());

    constexpr int kBins = kBandWindow / 2;
    std::array<double, kBins> mag;
    for (int k = 0; k < kBins; ++k) mag[k] = std::abs(spectrum[k]) * 0.0009765625;

    const double rate = sampleRate;
    for (int i = 0; i < kBandCount; ++i) {
        const double fLo = 40.0 * std::pow(450.0, 0.03125 * i);
        const double fHi = 40.0 * std::pow(450.0, 0.03125 * (i + 1));
        // Bin numbers stay far below int range for any positive rate the
        // readers report; clamp anyway so a tiny rate cannot overflow.
        const long lo = std::max(1L, static_cast<long>(std::min(fLo * kBandWindow / rate, 1e9)));
        long hi = static_cast<long>(std::min(fHi * kBandWindow / rate, 1e9));
        if (lo >= hi) hi = lo + 1;
        double m = 0;
        for (long k = lo; k < std::min<long>(hi, kBins); ++k) m = std::max(m, mag[k]);
        out[i] = m;
    }
    return out;
}

double rmsToDisplay(double x) {
    if (x < 1e-10) return 0;
    return std::clamp((20.0 * std::log10(x) + 30.0) / 30.0, 0.0, 1.0);
}

} // namespace velmo::dsp
