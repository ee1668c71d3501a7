#pragma once
// Real-input FFT for the spectrum display and the analysis band peaks.
#include <complex>
#include <cstddef>
#include <vector>

namespace velmo::dsp {

// Forward transform (sign e^(-2*pi*i*k*t/n)) of n real values, n a power of
// two. Writes all n bins into out (n entries, the caller's storage, so the
// audio thread can run it without allocating); bins 0 .. n/2-1 are the
// spectrum, the rest its mirror.
void fftReal(const double* in, size_t n, std::complex<double>* out);

// Convenience form: the first n/2 bins.
std::vector<std::complex<double>> fftReal(const std::vector<double>& values);

} // namespace velmo::dsp
