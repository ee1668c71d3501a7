#pragma once
// An output without a sound server: each stream pulls the mixer on a thread
// of its own and keeps what it read, so mixer, source and player behaviour
// can be checked sample by sample. It follows the same stream rules as the
// PulseAudio output (corked at creation, end of data ends playback, volume
// changes arrive as notifications).
#include "core/clock.h"
#include "core/notifier.h"
#include "mix/output.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmo::mix {

struct CaptureOptions {
    size_t chunkBytes = 4096;  // bytes asked per pull
    // Paced: each pull waits for the play time of the previous chunk on
    // this clock. Null: pulls as fast as possible.
    Clock* clock = nullptr;
    // Stops pulling (as a full server buffer would) once this much is held.
    size_t maxBytes = size_t{64} << 20;
    // What the stream reports as its latency, as a server holding that much
    // audio would: a drain completes this long after the paced play time of
    // the last chunk (at once without a clock).
    std::chrono::microseconds latency{0};
};

class captureClient;

class captureStream final : public outputStream {
public:
    captureStream(std::shared_ptr<eofReader> src, const StreamParams& p, std::shared_ptr<VolumeChan> notify,
                  CaptureOptions opt, uint32_t index);
    ~captureStream() override;

    void Start() override;
    void Stop() override;
    void Pause() override;
    // Keeps what was captured (it is what a listener heard); counted.
    void Flush() override;
    bool Running() const override;
    void Close() override;
    uint32_t SinkInputIndex() const override { return index_; }
    void SetSinkInputVolume(const ChannelVolumes& v) override;
    uint32_t TargetLengthBytes() const override { return params_.tlength; }
    void Drain(std::function<void(bool played)> done) override;
    std::chrono::microseconds Latency() const override { return opt_.latency; }

    // What was read from the data source, in order.
    std::vector<uint8_t> captured() const;
    size_t capturedBytes() const;
    // Waits until at least n bytes were captured; false on time-out.
    bool waitForBytes(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until the stream has hit end of data; false on time-out.
    bool waitForEnd(std::chrono::milliseconds timeout) const;
    ChannelVolumes volumes() const;
    const StreamParams& params() const { return params_; }
    bool corked() const;
    // As if another program changed the stream's volume.
    void externalVolumeChange(const ChannelVolumes& v);
    // As if the server went away: playback ends, the stream is dead.
    void kill();
    // Drains asked for so far, and how many of them completed played.
    int drainsAsked() const;
    int drainsPlayed() const;
    // Flushes asked for while running.
    int flushes() const;

private:
    void run();
    // Completes a pending drain once the end of data has been played out.
    void finishDrain(TimePoint playedOut);
    // Hands a pending drain its failure (closed or killed).
    void failDrain();

    std::shared_ptr<eofReader> src_;
    const StreamParams params_;
    std::shared_ptr<VolumeChan> notify_;
    const CaptureOptions opt_;
    const uint32_t index_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool started_ = false, paused_ = false, ended_ = false, closed_ = false, dead_ = false, corked_ = true;
    uint64_t generation_ = 0;  // bumped by every Start, Stop and Pause
    std::function<void(bool)> drainDone_;
    int drainsAsked_ = 0, drainsPlayed_ = 0, flushes_ = 0;
    ChannelVolumes volumes_;
    std::vector<uint8_t> captured_;
    std::thread thread_;
    std::atomic<bool> closing_{false};
    Notifier paceWake_;
};

class captureClient final : public outputClient {
public:
    explicit captureClient(CaptureOptions opt = {}) : opt_(opt) {}

    std::shared_ptr<outputStream> createStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                                               std::shared_ptr<VolumeChan> notify) override;
    SinkInfo getSinkInfo(uint32_t index = kDefaultSink) override;
    void setSinkVolume(uint32_t index, const ChannelVolumes& v) override;
    void setSinkInputVolume(uint32_t index, const ChannelVolumes& v) override;

    // The next createStream fails with this message (once).
    void failNextStream(std::string msg);
    // The stream created last, or null.
    std::shared_ptr<captureStream> lastStream() const;
    int streamsCreated() const;

private:
    const CaptureOptions opt_;
    mutable std::mutex mu_;
    std::string failNext_;
    std::map<uint32_t, std::weak_ptr<captureStream>> streams_;
    std::shared_ptr<captureStream> last_;
    uint32_t nextIndex_ = 0;
    ChannelVolumes sinkVolumes_{kVolumeNorm, kVolumeNorm};
};

} // namespace velmo::mix
