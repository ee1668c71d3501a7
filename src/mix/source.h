#pragma once
// One playing track inside the mixer: pulls 16-bit PCM from its reader,
// resamples it to the mixer's rate and stretches it by the playback speed
// (linear interpolation), applies its gain, and keeps the track position.
// The reader is decoded ahead on the decoder thread (mix/decode_ahead.h): the
// mixer's thread only takes what is already decoded and never reads a file.
#include "core/byte_source.h"
#include "core/status.h"
#include "decode/audio_reader.h"
#include "mix/decode_ahead.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velmo::mix {

struct Frame {
    float left = 0;
    float right = 0;
    bool ended = false;  // no more frames; both samples are 0
};

// The reader's format, taken once when the source is made: the decoder
// thread owns the reader from then on.
struct trackFormat {
    int sampleRate = 0;
    int channels = 0;
    int durationMs = 0;
    int bitrate = 0;
};

class source {
public:
    // Keeps the reader for its whole life. The reader must not outlive the
    // file it reads, so prefer the second form, which keeps both: a source
    // still referenced after its track loop then never reads a closed file,
    // and a seek opens the file's path afresh instead of waiting for the
    // decoder to leave the reader. Both decode the first second at once, on
    // the caller's thread, so the first callback finds it.
    source(std::unique_ptr<decode::audioReader> r, int outRate);
    source(decode::OpenedAudio opened, int outRate);
    // Closes the file without waiting: here, or right after the block the
    // decoder thread is reading (see decodeFeed::close).
    ~source();
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    // One output frame; called by the mixer's thread only. While nothing is
    // decoded yet it is silence, not the end (see readBlock).
    Frame readFrame();

    // Up to `frames` output frames into lr (interleaved left, right), the
    // same samples readFrame would give one by one while gain and speed stay
    // put: both are read once per block. Returns the count written before
    // the end of the data; nothing past it is touched. Mixer's thread only.
    // Never waits for the reader: when the decoded frames run out before the
    // end, the rest of the block is silence, the position stays where the
    // data stopped and an underrun is counted.
    size_t readBlock(float* lr, size_t frames);

    // Waits until the next `frames` output frames are decoded, the data has
    // ended or no more fits ahead; false on time-out. For outputs that
    // render offline (tests): a real-time output never waits.
    bool awaitDecoded(size_t frames, std::chrono::milliseconds timeout);
    // Blocks that ran out of decoded frames before the end.
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

    // Moves playback to ms into the track. On a reader error nothing
    // changes and the error is returned. Not from the mixer's thread: the
    // new position is decoded on the caller's thread while the old one
    // keeps playing.
    Status SeekMs(int64_t ms);

    // Track time in ms, independent of speed and output rate.
    int64_t PositionMs() const;

    // x <= 0 means normal speed.
    void SetSpeed(double x);
    double speed() const;
    void setGain(float g);
    float gain() const;
    void SetPositionOffset(int64_t ms);

    const trackFormat& format() const { return format_; }
    double ratio() const { return ratio_; }

private:
    static decode::OpenedAudio bare(std::unique_ptr<decode::audioReader> r);
    // consumeMu_ held. Output frames from the ring until the end or until it
    // runs dry (dry set then); returns the count.
    size_t consumeLocked(float* lr, size_t frames, bool& dry);
    // consumeMu_ held: hands the ring back up to the frame the phase is in.
    void releaseLocked(double phase);
    bool decodedFor(size_t frames);

    // The path a seek reopens; empty for a bare reader.
    const std::string path_;
    const double ratio_;
    const int inRate_;
    const int channels_;

    mutable std::mutex mu_;  // gain_, speed_, positionOffset_, outPhase_
    // Held by the mixer's thread for a block and by a seek only to swap in
    // the new position: never across a reader call.
    std::mutex consumeMu_;
    float gain_ = 1;
    double speed_ = 1;
    int64_t positionOffset_ = 0;
    // Written with both mu_ and consumeMu_ held.
    double outPhase_ = 0;
    // consumeMu_: the frame at ring position 0.
    int64_t baseFrame_ = 0;
    std::atomic<uint64_t> underruns_{0};
    trackFormat format_;
    std::shared_ptr<decodeFeed> feed_;
};

} // namespace velmo::mix
