#include "mix/capture.h"

#include "core/error.h"
#include "core/notifier.h"
#include "core/thread_name.h"

#include <algorithm>

namespace velmo::mix {

namespace {
// How long a pull waits for the decoder before it takes what there is (a
// stalled reader then shows as silence, as on a real output).
constexpr auto kDecodeWait = std::chrono::seconds(10);
} // namespace

captureStream::captureStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                             std::shared_ptr<VolumeChan> notify, CaptureOptions opt, uint32_t index)
    : src_(std::move(src)), params_(p), notify_(std::move(notify)), opt_(opt), index_(index),
      volumes_{p.volume, p.volume} {
    thread_ = namedThread("capture", [this] { run(); });
}

captureStream::~captureStream() { Close(); }

void captureStream::run() {
    std::vector<uint8_t> chunk(std::max<size_t>(opt_.chunkBytes & ~size_t{3}, 4));
    const int64_t bytesPerSec = static_cast<int64_t>(params_.rate) * 4;
    TimePoint next{};
    bool pacing = false;
    for (;;) {
        uint64_t gen;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] {
                return closed_ || (started_ && !paused_ && !ended_ && !dead_ && captured_.size() < opt_.maxBytes) ||
                       (drainDone_ && ended_ && !paused_ && !dead_);
            });
            if (closed_) return;
            gen = generation_;
            if (ended_) {
                lock.unlock();
                // The last chunk plays until `next` on a paced output.
                finishDrain(opt_.clock && pacing ? next : TimePoint{});
                continue;
            }
        }
        if (opt_.clock && pacing) {
            // Close wakes this wait too: a stream closed while it waits for
            // play time must not hold its owner until the clock moves.
            paceWake_.clear();
            opt_.clock->subscribe(&paceWake_);
            while (opt_.clock->now() < next && !closing_.load()) paceWake_.waitUntil(*opt_.clock, next);
            opt_.clock->unsubscribe(&paceWake_);
            if (closing_.load()) return;
        }
        // Rendered offline: what is captured must not depend on how quickly
        // the decoder thread ran, so the pull waits (bounded) for it.
        src_->pipe()->awaitDecoded(chunk.size() / 4, kDecodeWait);
        const decode::ReadResult res = src_->Read(chunk.data(), chunk.size());
        const size_t n = std::min(res.n, chunk.size()) & ~size_t{3};
        // The pacing starts before the chunk is published: a test that saw
        // the first bytes may move the clock at once, and the play time
        // counts from the moment of the read, not from when this thread got
        // round to noting it.
        if (opt_.clock) {
            if (!pacing) next = opt_.clock->now();
            pacing = true;
            if (bytesPerSec > 0) next += std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
                                      static_cast<int64_t>(n) * 1'000'000'000 / bytesPerSec));
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A Stop or Pause that came in while reading discards the chunk,
            // as a flush would on the server.
            if (gen == generation_) captured_.insert(captured_.end(), chunk.begin(), chunk.begin() + n);
            if (!res.status.isOk()) ended_ = true;
        }
        cv_.notify_all();
        if (n == 0 && res.status.isOk()) std::this_thread::yield();
    }
}

void captureStream::finishDrain(TimePoint playedOut) {
    if (opt_.clock) {
        const TimePoint heard = playedOut + std::chrono::duration_cast<Duration>(opt_.latency);
        paceWake_.clear();
        opt_.clock->subscribe(&paceWake_);
        while (opt_.clock->now() < heard && !closing_.load()) paceWake_.waitUntil(*opt_.clock, heard);
        opt_.clock->unsubscribe(&paceWake_);
    }
    std::function<void(bool)> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A Start meanwhile refills the stream: the drain waits for its end.
        if (closed_ || dead_ || !ended_ || paused_) return;
        done.swap(drainDone_);
        if (done) ++drainsPlayed_;
    }
    cv_.notify_all();
    if (done) done(true);
}

void captureStream::failDrain() {
    std::function<void(bool)> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        done.swap(drainDone_);
    }
    if (done) done(false);
}

void captureStream::Drain(std::function<void(bool played)> done) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++drainsAsked_;
        if (!closed_ && !dead_) {
            // A second drain replaces the first, which then reports failure.
            drainDone_.swap(done);
        }
    }
    cv_.notify_all();
    if (done) done(false);
}

int captureStream::drainsAsked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return drainsAsked_;
}

int captureStream::drainsPlayed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return drainsPlayed_;
}

void captureStream::Start() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ || dead_) throw Error("stream is closed");
        started_ = true;
        paused_ = false;
        ended_ = false;
        corked_ = false;
        ++generation_;
    }
    cv_.notify_all();
}

void captureStream::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = false;
    corked_ = true;
    ++generation_;
}

void captureStream::Pause() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
    corked_ = true;
    ++generation_;
}

void captureStream::Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ && !paused_ && !ended_ && !closed_ && !dead_) ++flushes_;
}

int captureStream::flushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flushes_;
}

bool captureStream::Running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_ && !paused_ && !ended_ && !closed_ && !dead_;
}

void captureStream::Close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    closing_.store(true);
    paceWake_.notify();
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    failDrain();
}

void captureStream::SetSinkInputVolume(const ChannelVolumes& v) { externalVolumeChange(v); }

void captureStream::externalVolumeChange(const ChannelVolumes& v) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ || dead_ || v == volumes_) return;
        volumes_ = v;
    }
    if (notify_) offerLatest(*notify_, v);
}

void captureStream::kill() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        dead_ = true;
    }
    cv_.notify_all();
    failDrain();
}

std::vector<uint8_t> captureStream::captured() const {
    std::lock_guard<std::mutex> lock(mu_);
    return captured_;
}

size_t captureStream::capturedBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return captured_.size();
}

bool captureStream::waitForBytes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return captured_.size() >= n; });
}

bool captureStream::waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

ChannelVolumes captureStream::volumes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return volumes_;
}

bool captureStream::corked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return corked_;
}

std::shared_ptr<outputStream> captureClient::createStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                                                          std::shared_ptr<VolumeChan> notify) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failNext_.empty()) {
        std::string msg;
        msg.swap(failNext_);
        throw Error(msg);
    }
    if (p.rate <= 0) throw Error("Invalid argument");
    auto s = std::make_shared<captureStream>(std::move(src), p, std::move(notify), opt_, nextIndex_);
    streams_[nextIndex_++] = s;
    last_ = s;
    return s;
}

SinkInfo captureClient::getSinkInfo(uint32_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index != kDefaultSink && index != 0) throw Error("No such entity");
    return SinkInfo{0, "capture", sinkVolumes_};
}

void captureClient::setSinkVolume(uint32_t index, const ChannelVolumes& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index == 0 || index == kDefaultSink) sinkVolumes_ = v;
}

void captureClient::setSinkInputVolume(uint32_t index, const ChannelVolumes& v) {
    std::shared_ptr<captureStream> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(index);
        if (it != streams_.end()) s = it->second.lock();
    }
    if (s) s->externalVolumeChange(v);
}

void captureClient::failNextStream(std::string msg) {
    std::lock_guard<std::mutex> lock(mu_);
    failNext_ = std::move(msg);
}

std::shared_ptr<captureStream> captureClient::lastStream() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
}

int captureClient::streamsCreated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(nextIndex_);
}

} // namespace velmo::mix
