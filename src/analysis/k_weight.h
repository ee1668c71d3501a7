#pragma once
// Loudness pre-filter: a high shelf followed by a high pass, designed for the
// file's own sample rate (not the fixed 48 kHz coefficient table), so that a
// file is measured the same way at every rate. The design is not the
// broadcast standard's exact shelf: a 1 kHz tone reads 0.25 dB lower than a
// standard meter shows, and stored loudness values depend on this design, so
// it must not be "corrected".
namespace velmo::analysis {

struct kWeight {
    // Stage 1, high shelf.
    double b0s1 = 0, b1s1 = 0, b2s1 = 0, a1s1 = 0, a2s1 = 0;
    // Stage 2, high pass.
    double b0s2 = 0, b1s2 = 0, b2s2 = 0, a1s2 = 0, a2s2 = 0;
    // Direct form I history of each stage.
    double x1s1 = 0, x2s1 = 0, y1s1 = 0, y2s1 = 0;
    double x1s2 = 0, x2s2 = 0, y1s2 = 0, y2s2 = 0;

    // One sample through both stages; the second stage takes the first's output.
    double process(double x) {
        const double y1 = b0s1 * x + b1s1 * x1s1 + b2s1 * x2s1 - a1s1 * y1s1 - a2s1 * y2s1;
        x2s1 = x1s1;
        x1s1 = x;
        y2s1 = y1s1;
        y1s1 = y1;
        const double y2 = b0s2 * y1 + b1s2 * x1s2 + b2s2 * x2s2 - a1s2 * y1s2 - a2s2 * y2s2;
        x2s2 = x1s2;
        x1s2 = y1;
        y2s2 = y1s2;
        y1s2 = y2;
        return y2;
    }
};

// The filter for one channel at sampleRate Hz, with zero history.
kWeight newKWeight(double sampleRate);

} // namespace velmo::analysis
