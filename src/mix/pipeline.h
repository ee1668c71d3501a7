#pragma once
// The mixer the output stream pulls from: sums the frames of every source,
// runs the equaliser chain, taps the result for the visualisation, clips and
// writes signed 16-bit little-endian stereo, a block of frames at a time.
#include "decode/audio_reader.h"
#include "dsp/biquad.h"
#include "mix/source.h"
#include "mix/viz_frame.h"
#include "mix/viz_mailbox.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace velmo {
struct EQBandDef;  // core/settings.h
}

namespace velmo::mix {

using SourceRef = std::shared_ptr<source>;

class pipeline {
public:
    // viz may be null: no visualisation tap.
    explicit pipeline(int outRate, std::shared_ptr<vizMailbox> viz = nullptr);
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    // Fills whole frames of buf (len rounded down to a multiple of 4) and
    // returns the byte count; end of data once every source has ended
    // during this call. Output thread only.
    decode::ReadResult Read(uint8_t* buf, size_t len);

    // Waits until every source has its next `frames` frames decoded (or has
    // ended, or has no room for more); false once the bound passed first.
    // For outputs that render offline, whose samples must not depend on how
    // quickly the decoder thread ran: the sound server's callback never
    // waits.
    bool awaitDecoded(size_t frames, std::chrono::milliseconds timeout) const;

    uint8_t Format() const { return decode::kSampleS16LE; }
    int SampleRate() const { return outRate_; }
    int Channels() const { return 2; }

    void add(SourceRef s);
    // First occurrence only; absent sources are ignored.
    void remove(const SourceRef& s);
    void remove(const source* s);
    size_t sourceCount() const;
    std::vector<SourceRef> sources() const;

    // Sets the speed of every source.
    void SetSpeed(double x);
    // Replaces the equaliser chain; the new filters start from zero state.
    void setEQ(std::vector<dsp::biquad> chain);
    size_t eqSize() const;

    void SetPaused(bool b);
    bool Paused() const;

    const std::shared_ptr<vizMailbox>& viz() const { return vizCh_; }
    // Audio time between two visualisation frames (at least 1 ms).
    std::chrono::milliseconds vizInterval() const;

private:
    void analyseViz();

    mutable std::shared_mutex mu_;  // sources_, paused_
    std::vector<SourceRef> sources_;
    const int outRate_;
    bool paused_ = false;

    mutable std::shared_mutex eqMu_;
    std::vector<dsp::biquad> eq_;

    std::shared_ptr<vizMailbox> vizCh_;
    std::vector<float> vizBufL_, vizBufR_;  // Read only
    std::vector<float> vizMono_;            // Read only, 2048 entries

    // Read mixes this many frames at a time through buffers sized once, so
    // the audio thread does not allocate (Read only, interleaved stereo).
    static constexpr size_t kBlockFrames = 1024;
    std::vector<float> mixBuf_, srcBuf_;
};

// Mixer output range: -30 dBFS -> 0, 0 dBFS -> 1.
using dsp::rmsToDisplay;

// The settings' equaliser bands as filter designs: "lowshelf" and
// "highshelf" are shelves, any other type is a peak.
std::vector<dsp::Band> eqBands(const std::vector<EQBandDef>& bands);

} // namespace velmo::mix
