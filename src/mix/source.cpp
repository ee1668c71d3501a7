#include "mix/source.h"

#include "core/settings.h"

#include <cmath>
#include <utility>

namespace velmo::mix {

namespace {
// A reader that keeps answering "success, nothing" would otherwise pin the
// audio thread in the fill loop: after this many empty reads in a row the
// track is treated as ended.
constexpr int kMaxEmptyReads = 8;
} // namespace

source::source(std::unique_ptr<decode::audioReader> r, int outRate)
    : r_(std::move(r)),
      ratio_(outRate > 0 && r_->SampleRate() > 0 ? static_cast<double>(r_->SampleRate()) / outRate : 0),
      inRate_(r_->SampleRate()) {
    // Without a usable rate the phase would never advance and the track
    // would repeat its first frame for ever: it ends at once instead.
    if (ratio_ <= 0) done_ = true;
    decoded_.reserve(4 * block_.size());
}

source::source(decode::OpenedAudio opened, int outRate) : source(std::move(opened.reader), outRate) {
    file_ = std::move(opened.file);
}

void source::decode() {
    if (done_) return;
    const decode::ReadResult res = r_->Read(block_.data(), block_.size());
    const int ch = r_->Channels();
    const size_t n = std::min(res.n, block_.size()) & ~size_t{1};
    const size_t at = decoded_.size();
    decoded_.resize(at + (ch == 1 ? n : n / 2));
    float* out = decoded_.data() + at;
    for (size_t i = 0; i < n; i += 2) {
        const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(block_[i]) | (static_cast<uint16_t>(block_[i + 1]) << 8));
        const float f = static_cast<float>(s) * 0.000030517578f;
        *out++ = f;
        if (ch == 1) *out++ = f;
    }
    if (!res.status.isOk()) {
        done_ = true;
    } else if (res.n == 0) {
        if (++emptyReads_ >= kMaxEmptyReads) done_ = true;
    } else {
        emptyReads_ = 0;
    }
}

Frame source::readFrame() {
    std::shared_lock<std::shared_mutex> seekLock(seekMu_);
    // Only this thread and a seek (excluded by seekMu_) write the phase, so
    // reading it here needs no mutex.
    const double phase = outPhase_;
    const int64_t i = static_cast<int64_t>(phase);
    while (!done_ && i - baseFrame_ + 2 >= static_cast<int64_t>(decodedFrames())) decode();
    if (i >= baseFrame_ + static_cast<int64_t>(decodedFrames())) return Frame{0, 0, true};

    const float frac = static_cast<float>(phase - static_cast<double>(i));
    const size_t k = static_cast<size_t>(i - baseFrame_);
    const float l0 = decoded_[2 * k], r0 = decoded_[2 * k + 1];
    float l1 = 0, r1 = 0;
    if (k + 1 < decodedFrames()) {
        l1 = decoded_[2 * k + 2];
        r1 = decoded_[2 * k + 3];
    }

    float g;
    double newPhase;
    {
        std::lock_guard<std::mutex> lock(mu_);
        g = gain_;
        outPhase_ += ratio_ * speed_;
        newPhase = outPhase_;
    }
    const float left = (l0 + (l1 - l0) * frac) * g;
    const float right = (r0 + (r1 - r0) * frac) * g;
    trim(newPhase);
    return Frame{left, right, false};
}

size_t source::readBlock(float* lr, size_t frames) {
    if (frames == 0) return 0;
    std::shared_lock<std::shared_mutex> seekLock(seekMu_);
    float g;
    double step;
    {
        std::lock_guard<std::mutex> lock(mu_);
        g = gain_;
        step = ratio_ * speed_;
    }
    // As in readFrame: a seek, the phase's only other writer, is excluded.
    double phase = outPhase_;
    // Frame indices below are absolute; decoded_ holds [baseFrame_, end).
    int64_t end = baseFrame_ + static_cast<int64_t>(decodedFrames());
    size_t n = 0;
    for (; n < frames; ++n) {
        const int64_t i = static_cast<int64_t>(phase);
        if (!done_ && i + 2 >= end) {
            // About to grow the buffer: first drop what is behind us.
            trim(phase);
            while (!done_ && i + 2 >= end) {
                decode();
                end = baseFrame_ + static_cast<int64_t>(decodedFrames());
            }
        }
        if (i >= end) break;

        // Same expressions, in the same order, as readFrame: the samples
        // must match it bit for bit.
        const float frac = static_cast<float>(phase - static_cast<double>(i));
        const float* d = decoded_.data() + 2 * static_cast<size_t>(i - baseFrame_);
        const float l0 = d[0], r0 = d[1];
        float l1 = 0, r1 = 0;
        if (i + 1 < end) {
            l1 = d[2];
            r1 = d[3];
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
        trim(phase);
    }
    return n;
}

void source::trim(double phase) {
    // Drop consumed frames, keeping four before the current one, once more
    // than 256 are behind and the buffer holds more than the dropped ones.
    // Nothing at or after the phase's frame goes: the next frame reads that
    // one and the one after it, and the phase only moves forward until a
    // seek, which refills the buffer anyway.
    const int64_t h = static_cast<int64_t>(phase);
    const int64_t behind = h - baseFrame_;
    if (behind > 256 && 2 * (behind - 4) < static_cast<int64_t>(decoded_.size())) {
        const size_t drop = static_cast<size_t>(behind - 4);
        decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<std::ptrdiff_t>(2 * drop));
        baseFrame_ = h - 4;
    }
}

Status source::SeekMs(int64_t ms) {
    // A position before the start means the start.
    if (ms < 0) ms = 0;
    std::unique_lock<std::shared_mutex> seekLock(seekMu_);
    Status st = r_->SeekMs(ms);
    if (!st.isOk()) return st;
    const double p = static_cast<double>(ms) * inRate_ / 1000.0;
    {
        std::lock_guard<std::mutex> g(mu_);
        outPhase_ = p;
        positionOffset_ = 0;
    }
    baseFrame_ = static_cast<int64_t>(p);
    decoded_.clear();
    done_ = ratio_ <= 0;
    emptyReads_ = 0;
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
