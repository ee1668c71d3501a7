#pragma once
// The 32-band spectrum and level-meter scale shared by the live display (the
// mixer's visualisation tap) and the file analysis (band peaks).
#include <array>

namespace velmo::dsp {

constexpr int kBandCount = 32;
constexpr int kBandWindow = 2048;

using Bands = std::array<double, kBandCount>;

// Band levels of the first 2048 samples (the caller guarantees 2048):
// Hann window, 2048-point FFT, magnitude / 1024, and per band the largest
// magnitude among its bins. Bands are spaced logarithmically from 40 Hz to
// 18 kHz. Allocates nothing (it runs on the audio thread). A non-positive
// rate gives all zeros.
Bands computeBands(const float* samples, int sampleRate);

// Level display: -30 dBFS and below -> 0, 0 dBFS -> 1.
double rmsToDisplay(double x);

// The 2048-entry Hann window, 0.5 * (1 - cos(2*pi*i/2047)).
const std::array<double, kBandWindow>& hannWindow();

} // namespace velmo::dsp
