#pragma once
// The visualisation task of one track loop: delays the mixer's frames by the
// server's buffer so the picture matches what is heard, scales the bands
// against the track's analysed peaks and adds peak hold to the meters.
#include "core/channel.h"
#include "core/clock.h"
#include "dsp/bands.h"
#include "mix/pipeline.h"
#include "service/service.h"

#include <memory>
#include <mutex>

namespace velmo::player {

// Reference band peaks, replaced whole by the player, read by the task.
class RefPeaks {
public:
    void set(const dsp::Bands& b) {
        auto p = std::make_shared<const dsp::Bands>(b);
        std::lock_guard<std::mutex> g(mu_);
        peaks_ = std::move(p);
    }
    std::shared_ptr<const dsp::Bands> get() const {
        std::lock_guard<std::mutex> g(mu_);
        return peaks_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const dsp::Bands> peaks_ = std::make_shared<const dsp::Bands>();
};

// One processed frame: the signal's arguments.
struct VizOut {
    std::vector<double> bands;
    double L = 0, R = 0, peakL = 0, peakR = 0;
};

// The per-frame arithmetic, separate from the task for testing.
class VizState {
public:
    explicit VizState(size_t delay);
    VizOut push(const mix::VizFrame& f, const dsp::Bands& ref);

private:
    std::vector<mix::VizFrame> ring_;
    size_t k_ = 0;
    double pL_ = 0, pR_ = 0;
};

// Runs until the mailbox is closed, looking for frames every `every`.
// delayFrames = granted target length / 4096, at least 1.
void runViz(mix::vizMailbox& frames, size_t delayFrames, std::chrono::milliseconds every, const RefPeaks& ref,
            service::dbusService& svc);

} // namespace velmo::player
