#include "mix/source.h"

#include "core/log.h"
#include "core/settings.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace velmo::mix {

decode::OpenedAudio source::bare(std::unique_ptr<decode::audioReader> r) {
    decode::OpenedAudio o;
    o.reader = std::move(r);
    return o;
}

source::source(std::unique_ptr<decode::audioReader> r, int outRate) : source(bare(std::move(r)), outRate) {}

source::source(decode::OpenedAudio opened, int outRate)
    : path_(opened.path),
      ratio_(outRate > 0 && opened.reader->SampleRate() > 0 ? static_cast<double>(opened.reader->SampleRate()) / outRate
                                                            : 0),
      inRate_(opened.reader->SampleRate()), channels_(opened.reader->Channels()) {
    // Without a usable rate the phase would never advance and the track
    // would repeat its first frame for ever: it ends at once instead.
    feed_ = std::make_shared<decodeFeed>(std::move(opened.file), std::move(opened.reader), channels_, inRate_,
                                         ratio_ <= 0);
    feed_->prime(feed_->ring().capacity() / 2);
    // After the first second: a reader may learn its bitrate only by reading.
    const decode::audioReader& r = feed_->reader();
    format_ = {r.SampleRate(), r.Channels(), r.DurationMs(), r.Bitrate()};
    // Registered even when ended: a seek may start it again.
    decodeAhead::instance().add(feed_);
}

source::~source() { feed_->close(); }

size_t source::consumeLocked(float* lr, size_t frames, bool& dry) {
    float g;
    double step;
    {
        std::lock_guard<std::mutex> lock(mu_);
        g = gain_;
        step = ratio_ * speed_;
    }
    // Only this thread and a seek (excluded by consumeMu_) write the phase,
    // so reading it here needs no mutex.
    double phase = outPhase_;
    const pcmRing& ring = feed_->ring();
    // The end flag before the count: once the end is seen, the count is final.
    const bool ended = feed_->ended();
    // Frame indices below are absolute; the ring holds [baseFrame_, end).
    const int64_t end = baseFrame_ + static_cast<int64_t>(ring.written() / 2);
    size_t n = 0;
    for (; n < frames; ++n) {
        const int64_t i = static_cast<int64_t>(phase);
        // A frame needs the next one too; only at the end of the data does
        // silence stand in for it.
        if (!ended && i + 1 >= end) {
            dry = true;
            break;
        }
        if (i >= end) break;

        // The same expressions, in the same order, as mixing frame by frame
        // always used: the samples must not depend on the block size.
        const float frac = static_cast<float>(phase - static_cast<double>(i));
        const uint64_t at = 2 * static_cast<uint64_t>(i - baseFrame_);
        const float l0 = ring.at(at), r0 = ring.at(at + 1);
        float l1 = 0, r1 = 0;
        if (i + 1 < end) {
            l1 = ring.at(at + 2);
            r1 = ring.at(at + 3);
        }
        lr[2 * n] = (l0 + (l1 - l0) * frac) * g;
        lr[2 * n + 1] = (r0 + (r1 - r0) * frac) * g;
        phase += step;
    }
    if (n > 0) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            outPhase_ = phase;
        }
        releaseLocked(phase);
    }
    return n;
}

void source::releaseLocked(double phase) {
    // Frames before the phase's own are done with: the phase only moves
    // forward until a seek, which restarts the ring anyway.
    pcmRing& ring = feed_->ring();
    const int64_t done = static_cast<int64_t>(phase) - baseFrame_;
    if (done <= 0) return;
    const uint64_t upTo = std::min<uint64_t>(2 * static_cast<uint64_t>(done), ring.written() & ~uint64_t{1});
    if (upTo > ring.released()) ring.release(upTo);
}

Frame source::readFrame() {
    float lr[2] = {0, 0};
    bool dry = false;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(consumeMu_);
        n = consumeLocked(lr, 1, dry);
    }
    if (dry) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        return Frame{0, 0, false};
    }
    if (n == 0) return Frame{0, 0, true};
    return Frame{lr[0], lr[1], false};
}

size_t source::readBlock(float* lr, size_t frames) {
    if (frames == 0) return 0;
    bool dry = false;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(consumeMu_);
        n = consumeLocked(lr, frames, dry);
    }
    if (!dry) return n;
    std::fill(lr + 2 * n, lr + 2 * frames, 0.0f);
    underruns_.fetch_add(1, std::memory_order_relaxed);
    return frames;
}

bool source::decodedFor(size_t frames) {
    std::lock_guard<std::mutex> lock(consumeMu_);
    if (feed_->ended()) return true;
    double step;
    {
        std::lock_guard<std::mutex> g(mu_);
        step = ratio_ * speed_;
    }
    // What is behind the phase goes back first: otherwise a ring full of
    // played frames would look like one with nothing more to take.
    releaseLocked(outPhase_);
    const int64_t end = baseFrame_ + static_cast<int64_t>(feed_->ring().written() / 2);
    // One frame of slack for the rounding of the summed steps.
    const int64_t last = static_cast<int64_t>(outPhase_ + step * static_cast<double>(frames)) + 1;
    return last < end || feed_->full();
}

bool source::awaitDecoded(size_t frames, std::chrono::milliseconds timeout) {
    decodeAhead& svc = decodeAhead::instance();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const uint64_t seen = svc.progress();
        if (decodedFor(frames)) return true;
        // An offline renderer: no reason to wait for the decoder's next look.
        svc.wake();
        if (!svc.awaitProgress(seen, deadline)) return decodedFor(frames);
    }
}

Status source::SeekMs(int64_t ms) {
    // A position before the start means the start.
    if (ms < 0) ms = 0;
    const size_t ahead = feed_->ring().capacity() / 2;
    // With a path, the new position is prepared on a reader of its own while
    // the decoder goes on with the old one; the swap then waits at most for
    // the block being decoded.
    std::unique_ptr<ByteSource> file;
    std::unique_ptr<decode::audioReader> fresh;
    if (!path_.empty() && ratio_ > 0) {
        try {
            decode::OpenedAudio o = decode::openAudio(path_);
            if (o.reader->SampleRate() == inRate_ && o.reader->Channels() == channels_) {
                file = std::move(o.file);
                fresh = std::move(o.reader);
            } else {
                logWarn("mix: {} changed since it was opened; seeking the open reader", path_);
            }
        } catch (const std::exception& e) {
            // Gone or replaced since it was opened: the open reader seeks.
            logWarn("mix: reopening {} to seek: {}; seeking the open reader", path_, e.what());
        }
    }
    decodedRun run;
    if (fresh) {
        Status st = fresh->SeekMs(ms);
        if (!st.isOk()) return st;
        run = feed_->decodeRun(*fresh, ahead);
    }
    {
        std::lock_guard<std::mutex> readerLock(feed_->readerMu());
        if (!fresh) {
            Status st = feed_->reader().SeekMs(ms);
            if (!st.isOk()) return st;
            // A track that cannot play stays ended, at its new position.
            if (ratio_ > 0) run = feed_->decodeRun(feed_->reader(), ahead);
            else run.ended = true;
        }
        const double p = static_cast<double>(ms) * inRate_ / 1000.0;
        std::lock_guard<std::mutex> consumeLock(consumeMu_);
        feed_->restart(run, file, fresh);
        {
            std::lock_guard<std::mutex> g(mu_);
            outPhase_ = p;
            positionOffset_ = 0;
        }
        baseFrame_ = static_cast<int64_t>(p);
    }
    // The old reader and its file (now in fresh and file) close here,
    // outside the locks.
    decodeAhead& svc = decodeAhead::instance();
    svc.wake();
    svc.progressed();
    return Status::ok();
}

int64_t source::PositionMs() const {
    std::lock_guard<std::mutex> g(mu_);
    if (inRate_ <= 0) return positionOffset_;
    return positionOffset_ + static_cast<int64_t>(outPhase_ * 1000.0 / inRate_);
}

void source::SetSpeed(double x) {
    // Bounded here too: a huge factor would run the phase past what the
    // audio thread can turn into a frame index.
    const double speed = x > 0 ? clampPlaybackSpeed(x) : 1;
    std::lock_guard<std::mutex> g(mu_);
    speed_ = speed;
}

double source::speed() const {
    std::lock_guard<std::mutex> g(mu_);
    return speed_;
}

void source::setGain(float g) {
    std::lock_guard<std::mutex> lock(mu_);
    gain_ = g;
}

float source::gain() const {
    std::lock_guard<std::mutex> g(mu_);
    return gain_;
}

void source::SetPositionOffset(int64_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    positionOffset_ = ms;
}

} // namespace velmo::mix
