#pragma once
// Second-order IIR sections (Audio EQ Cookbook designs) for the equaliser
// chain and the analysers' low-pass filters. Coefficients are designed in
// double precision and stored as floats; filtering runs in floats, in direct
// form I, with separate state for the left and right channel.
#include <utility>
#include <vector>

namespace velmo::dsp {

enum class BandType { Peak, LowShelf, HighShelf };

// One band of the equaliser. Q is read by peaks only.
struct Band {
    BandType type = BandType::Peak;
    double freq = 0;    // Hz
    double gain = 0;    // dB
    double q = 0;
};

struct biquad {
    float b0 = 0, b1 = 0, b2 = 0;  // feed-forward, already divided by a0
    float a1 = 0, a2 = 0;          // feedback, already divided by a0
    float x1l = 0, x2l = 0, y1l = 0, y2l = 0;
    float x1r = 0, x2r = 0, y1r = 0, y2r = 0;

    // Filters one stereo frame and updates the state. Runs on the audio
    // thread for every frame and filter: no allocation, no locking.
    std::pair<float, float> process(float left, float right) {
        const float yl = b0 * left + b1 * x1l + b2 * x2l - a1 * y1l - a2 * y2l;
        x2l = x1l;
        x1l = left;
        y2l = y1l;
        y1l = yl;
        const float yr = b0 * right + b1 * x1r + b2 * x2r - a1 * y1r - a2 * y2r;
        x2r = x1r;
        x1r = right;
        y2r = y1r;
        y1r = yr;
        return {yl, yr};
    }

    // One channel only (analysis of a mono signal); uses the left state.
    float processMono(float x) {
        const float y = b0 * x + b1 * x1l + b2 * x2l - a1 * y1l - a2 * y2l;
        x2l = x1l;
        x1l = x;
        y2l = y1l;
        y1l = y;
        return y;
    }

    // Back to zero state, coefficients kept.
    void reset() { x1l = x2l = y1l = y2l = x1r = x2r = y1r = y2r = 0; }
};

// Low-pass with Q 1/sqrt(2) (Butterworth).
biquad lpfBiquad(double freq, double sampleRate);
// Shelves use a fixed slope of 0.9.
biquad lowShelfBiquad(double freq, double sampleRate, double gainDB);
biquad highShelfBiquad(double freq, double sampleRate, double gainDB);
biquad peakingBiquad(double freq, double sampleRate, double gainDB, double q);

// The equaliser chain for the given bands, in band order. Bands with a gain
// of exactly 0 add no filter; a peak without a positive Q uses 1.41. Bands
// outside (0, sampleRate/2) are left out: they cannot act on this stream and
// would be unstable. Every filter starts from zero state.
std::vector<biquad> buildEQFilters(const std::vector<Band>& bands, double sampleRate);

} // namespace velmo::dsp
