#include "dsp/fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace velmo::dsp {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

void fftReal(const double* in, size_t n, std::complex<double>* out) {
    if (n == 0) return;
    // Bit-reversed copy, then iterative radix-2 decimation in time.
    int bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    for (size_t i = 0; i < n; ++i) {
        size_t r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
        out[r] = std::complex<double>(in[i], 0.0);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -kTwoPi / static_cast<double>(len);
        const std::complex<double> wlen(std::cos(ang), std::sin(ang));
        const size_t half = len / 2;
        for (size_t start = 0; start < n; start += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t j = 0; j < half; ++j) {
                const std::complex<double> u = out[start + j];
                const std::complex<double> v = out[start + j + half] * w;
                out[start + j] = u + v;
                out[start + j + half] = u - v;
                w *= wlen;
            }
        }
    }
}

std::vector<std::complex<double>> fftReal(const std::vector<double>& values) {
    const size_t n = values.size();
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("fftReal: length must be a power of two");
    std::vector<std::complex<double>> out(n);
    fftReal(values.data(), n, out.data());
    out.resize(n / 2);
    return out;
}

} // namespace velmo::dsp
