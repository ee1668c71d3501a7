#pragma once
// One playing track inside the mixer: pulls 16-bit PCM from its reader,
// resamples it to the mixer's rate and stretches it by the playback speed
// (linear interpolation), applies its gain, and keeps the track position.
#include "core/byte_source.h"
#include "core/status.h"
#include "decode/audio_reader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace velmo::mix {

struct Frame {
    float left = 0;
    float right = 0;
    bool ended = false;  // no more frames; both samples are 0
};

class source {
public:
    // Keeps the reader for its whole life. The reader must not outlive the
    // file it reads, so prefer the second form, which keeps both: a source
    // still referenced after its track loop then never reads a closed file.
    source(std::unique_ptr<decode::audioReader> r, int outRate);
    source(decode::OpenedAudio opened, int outRate);
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    // One output frame; called by the mixer's thread only.
    Frame readFrame();

    // Up to `frames` output frames into lr (interleaved left, right), the
    // same samples readFrame would give one by one while gain and speed stay
    // put: both are read once per block. Returns the count written before
    // the end of the data; nothing past it is touched. Mixer's thread only.
    size_t readBlock(float* lr, size_t frames);

    // Moves playback to ms into the track. On a reader error nothing
    // changes and the error is returned.
    Status SeekMs(int64_t ms);

    // Track time in ms, independent of speed and output rate.
    int64_t PositionMs() const;

    // x <= 0 means normal speed.
    void SetSpeed(double x);
    double speed() const;
    void setGain(float g);
    float gain() const;
    void SetPositionOffset(int64_t ms);

    decode::audioReader& reader() { return *r_; }
    double ratio() const { return ratio_; }

private:
    // Pulls one block from the reader into decoded_ (seekMu_ held).
    void decode();
    // Forgets decoded frames well behind the phase (seekMu_ held).
    void trim(double phase);
    size_t decodedFrames() const { return decoded_.size() / 2; }

    // Declared before the reader so the reader is destroyed first.
    std::unique_ptr<ByteSource> file_;
    std::unique_ptr<decode::audioReader> r_;

    mutable std::mutex mu_;  // gain_, speed_, positionOffset_, outPhase_
    std::shared_mutex seekMu_;
    float gain_ = 1;
    double speed_ = 1;
    int64_t positionOffset_ = 0;
    double outPhase_ = 0;

    // Touched only with seekMu_ held (shared by the one mixer thread, or
    // exclusively by a seek).
    bool done_ = false;
    int emptyReads_ = 0;
    std::vector<float> decoded_;
    int64_t baseFrame_ = 0;
    std::array<uint8_t, 4096> block_{};

    const double ratio_;
    const int inRate_;
};

} // namespace velmo::mix
