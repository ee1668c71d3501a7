/*
 * Feeds each mixer frame through a ring buffer, so that the one sent to the front end is older by
 * the ring's length, with bands scaled and peaks held on the way out.
 */
#include "player/viz.h"

#include "core/thread_priority.h"

#include <algorithm>
#include <cmath>

namespace velmo::player {

// At least one slot, since push() takes the index modulo the size.
VizState::VizState(size_t delay) : ring_(std::max<size_t>(delay, 1)) {}

VizOut VizState::push(const mix::VizFrame& in, const dsp::Bands& ref) {
    // Read before overwriting: with 3 slots the fourth push returns the first frame, earlier ones
    // a default frame.
    mix::VizFrame f = ring_[k_];
    ring_[k_] = in;
    k_ = (k_ + 1) % ring_.size();

    VizOut out;
    if (f.HasBands) {
        double m = 0;
        for (double b : f.Bands) m = std::max(m, b);
        out.bands.resize(f.Bands.size());
        for (size_t j = 0; j < f.Bands.size(); ++j) {
            double v = 0;
            // A band at an eighth of its reference shows as about 0.5; without a reference the
            // frame's loudest band serves.
            if (ref[j] > 1e-10)
                v = std::pow(f.Bands[j] / ref[j], 0.33);
            else if (m > 1e-10)
                v = std::pow(f.Bands[j] / m, 0.33);
            out.bands[j] = std::min(v, 1.0);
        }
    }
    // The mixer already converted the levels; they pass through the display
    // scale a second time here, which is what the front end expects.
    out.L = dsp::rmsToDisplay(f.VuL);
    out.R = dsp::rmsToDisplay(f.VuR);
    // Falls by 0.5% per frame, halving in about 138.
    pL_ = out.L > pL_ ? out.L : pL_ * 0.995;
    pR_ = out.R > pR_ ? out.R : pR_ * 0.995;
    out.peakL = pL_;
    out.peakR = pR_;
    return out;
}

void runViz(mix::vizMailbox& frames, size_t delayFrames, std::chrono::milliseconds every, const RefPeaks& ref,
            service::dbusService& svc) {
    runAsBatchWork("player: visualisation");
    VizState st(delayFrames);
    while (frames.wait(every))
        while (auto f = frames.tryRecv()) {
            // Fetched per frame, so replaced peaks apply mid-track.
            auto peaks = ref.get();
            VizOut o = st.push(*f, *peaks);
            svc.emitVizFrame(o.bands, o.L, o.R, o.peakL, o.peakR);
        }
}

} // namespace velmo::player
