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

// Band i spans kBandEdges[i] .. kBandEdges[i + 1] Hz, 40 Hz to 18 kHz in
// equal ratios.
const std::array<double, kBandCount + 1> kBandEdges = [] {
    std::array<double, kBandCount + 1> e{};
    for (int i = 0; i <= kBandCount; ++i) e[i] = 40.0 * std::pow(450.0, 0.03125 * i);
    return e;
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
    // Plain square root: hypot's care for overflow buys nothing at these
    // magnitudes and costs most of the display's time.
    for (int k = 0; k < kBins; ++k) {
        const double re = spectrum[k].real(), im = spectrum[k].imag();
        mag[k] = std::sqrt(re * re + im * im) * 0.0009765625;
    }

    const double rate = sampleRate;
    for (int i = 0; i < kBandCount; ++i) {
        const double fLo = kBandEdges[i];
        const double fHi = kBandEdges[i + 1];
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
