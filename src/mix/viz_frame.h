#pragma once
// One analysed window of the mixer's output, handed to the visualisation.
#include "dsp/bands.h"

#include <vector>

namespace velmo::mix {

struct VizFrame {
    // Maximum spectrum magnitude per band. Fixed storage so the audio thread
    // fills a frame without allocating; HasBands is false in a blank frame
    // (which has no band list at all).
    dsp::Bands Bands{};
    bool HasBands = false;
    double VuL = 0;  // rmsToDisplay of the window's left RMS
    double VuR = 0;

    // The band list as sent: 32 values, or none for a blank frame.
    std::vector<double> bandList() const {
        return HasBands ? std::vector<double>(Bands.begin(), Bands.end()) : std::vector<double>{};
    }
};

} // namespace velmo::mix
