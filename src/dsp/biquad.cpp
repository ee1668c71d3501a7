#include "dsp/biquad.h"

#include <cmath>

namespace velmo::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Shelf slope used by both shelves; the band's Q does not shape them.
constexpr double kShelfSlope = 0.9;

biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    biquad f;
    f.b0 = static_cast<float>(b0 / a0);
    f.b1 = static_cast<float>(b1 / a0);
    f.b2 = static_cast<float>(b2 / a0);
    f.a1 = static_cast<float>(a1 / a0);
    f.a2 = static_cast<float>(a2 / a0);
    return f;
}

struct ShelfTerms {
    double A, cw, k;
};

ShelfTerms shelfTerms(double freq, double sampleRate, double gainDB) {
    const double w0 = kTwoPi * freq / sampleRate;
    const double A = std::pow(10.0, gainDB / 40.0);
    const double alpha = std::sin(w0) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / kShelfSlope - 1.0) + 2.0);
    return {A, std::cos(w0), 2.0 * std::sqrt(A) * alpha};
}

} // namespace

biquad lpfBiquad(double freq, double sampleRate) {
    const double w0 = kTwoPi * freq / sampleRate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    return normalised((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
}

biquad lowShelfBiquad(double freq, double sampleRate, double gainDB) {
    const auto [A, cw, k] = shelfTerms(freq, sampleRate, gainDB);
    return normalised(A * ((A + 1) - (A - 1) * cw + k), 2 * A * ((A - 1) - (A + 1) * cw),
                      A * ((A + 1) - (A - 1) * cw - k), (A + 1) + (A - 1) * cw + k, -2 * ((A - 1) + (A + 1) * cw),
                      (A + 1) + (A - 1) * cw - k);
}

biquad highShelfBiquad(double freq, double sampleRate, double gainDB) {
    const auto [A, cw, k] = shelfTerms(freq, sampleRate, gainDB);
    return normalised(A * ((A + 1) + (A - 1) * cw + k), -2 * A * ((A - 1) + (A + 1) * cw),
                      A * ((A + 1) + (A - 1) * cw - k), (A + 1) - (A - 1) * cw + k, 2 * ((A - 1) - (A + 1) * cw),
                      (A + 1) - (A - 1) * cw - k);
}

biquad peakingBiquad(double freq, double sampleRate, double gainDB, double q) {
    const double w0 = kTwoPi * freq / sampleRate;
    const double A = std::pow(10.0, gainDB / 40.0);
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    return normalised(1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A);
}

std::vector<biquad> buildEQFilters(const std::vector<Band>& bands, double sampleRate) {
    std::vector<biquad> chain;
    chain.reserve(bands.size());
    for (const Band& b : bands) {
        if (b.gain == 0) continue;
        // A band at or above half the sample rate describes no frequency
        // this stream can carry, and its design is unstable there (the
        // 16 kHz shelf on a 22050 Hz track blows up to full-scale noise):
        // it is left out, as is a band without a positive frequency.
        if (!(b.freq > 0 && b.freq < sampleRate / 2)) continue;
        switch (b.type) {
        case BandType::LowShelf: chain.push_back(lowShelfBiquad(b.freq, sampleRate, b.gain)); break;
        case BandType::HighShelf: chain.push_back(highShelfBiquad(b.freq, sampleRate, b.gain)); break;
        case BandType::Peak: chain.push_back(peakingBiquad(b.freq, sampleRate, b.gain, b.q > 0 ? b.q : 1.41)); break;
        }
    }
    return chain;
}

} // namespace velmo::dsp
