#include "dsp/fft.h"

#include "dsp/bands.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace velmo::dsp {

namespace {
constexpr double kTwoPi = 6.283185307179586;

// The bit-reversal permutation and the twiddle factors of one length. The
// display runs a transform of one length many times a second on the audio
// thread: its plan is made once, before that thread exists, and the products
// are written out so no library routine for complex special cases is called.
struct Plan {
    size_t n = 0;
    std::vector<uint32_t> reversed;  // n entries
    std::vector<double> cosT, sinT;  // n/2 entries: e^(-2*pi*i*k/n)

    explicit Plan(size_t len) : n(len), reversed(len), cosT(len / 2), sinT(len / 2) {
        int bits = 0;
        while ((size_t{1} << bits) < n) ++bits;
        for (size_t i = 0; i < n; ++i) {
            size_t r = 0;
            for (int b = 0; b < bits; ++b)
                if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
            reversed[i] = static_cast<uint32_t>(r);
        }
        for (size_t k = 0; k < n / 2; ++k) {
            const double ang = -kTwoPi * static_cast<double>(k) / static_cast<double>(n);
            cosT[k] = std::cos(ang);
            sinT[k] = std::sin(ang);
        }
    }

    void run(const double* in, std::complex<double>* out) const {
        auto* z = reinterpret_cast<double*>(out);  // re, im pairs: [complex.numbers.general]
        for (size_t i = 0; i < n; ++i) {
            z[2 * reversed[i]] = in[i];
            z[2 * reversed[i] + 1] = 0.0;
        }
        for (size_t len = 2; len <= n; len <<= 1) {
            const size_t half = len / 2, step = n / len;
            for (size_t start = 0; start < n; start += len) {
                double* a = z + 2 * start;
                double* b = z + 2 * (start + half);
                for (size_t j = 0; j < half; ++j) {
                    const double wr = cosT[j * step], wi = sinT[j * step];
                    const double vr = b[2 * j] * wr - b[2 * j + 1] * wi;
                    const double vi = b[2 * j] * wi + b[2 * j + 1] * wr;
                    const double ur = a[2 * j], ui = a[2 * j + 1];
                    a[2 * j] = ur + vr;
                    a[2 * j + 1] = ui + vi;
                    b[2 * j] = ur - vr;
                    b[2 * j + 1] = ui - vi;
                }
            }
        }
    }
};

const Plan kDisplayPlan(kBandWindow);

} // namespace

void fftReal(const double* in, size_t n, std::complex<double>* out) {
    if (n == 0) return;
    if (n == kDisplayPlan.n) return kDisplayPlan.run(in, out);
    Plan(n).run(in, out);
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
