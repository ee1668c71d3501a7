#include "mix/decode_ahead.h"

#include "core/thread_priority.h"
#include "core/log.h"
#include "core/thread_name.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

namespace velmo::mix {

pcmRing::pcmRing(size_t capacity) : buf_(std::max<size_t>(capacity, 2) & ~size_t{1}) {}

size_t pcmRing::room() const {
    const uint64_t used = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    return buf_.size() - static_cast<size_t>(used);
}

void pcmRing::push(const float* s, size_t n) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const size_t at = static_cast<size_t>(w % buf_.size());
    const size_t first = std::min(n, buf_.size() - at);
    std::memcpy(buf_.data() + at, s, first * sizeof(float));
    std::memcpy(buf_.data(), s + first, (n - first) * sizeof(float));
    write_.store(w + n, std::memory_order_release);
}

void pcmRing::reset() {
    write_.store(0, std::memory_order_release);
    read_.store(0, std::memory_order_release);
}

decodeFeed::decodeFeed(std::unique_ptr<ByteSource> file, std::unique_ptr<decode::audioReader> r, int channels,
                       int rate, bool ended)
    : file_(std::move(file)), reader_(std::move(r)), channels_(channels),
      // About 2 s of stereo samples, and never less than a few blocks.
      ring_(std::max<size_t>(rate > 0 ? 4 * static_cast<size_t>(rate) : 0, 4 * kMaxBlockSamples)) {
    ended_.store(ended, std::memory_order_release);
    scratch_.reserve(kMaxBlockSamples);
}

bool decodeFeed::readOnce(decode::audioReader& r, uint8_t* block, std::vector<float>& out, int& emptyReads) const {
    decode::ReadResult res;
    try {
        res = r.Read(block, kBlockBytes);
    } catch (const std::exception& e) {
        // The decoder thread must survive a broken file: the track ends.
        logWarn("mix: reading failed: {}", e.what());
        return true;
    }
    const size_t n = std::min(res.n, kBlockBytes) & ~size_t{1};
    const size_t at = out.size();
    out.resize(at + (channels_ == 1 ? n : n / 2));
    float* o = out.data() + at;
    for (size_t i = 0; i < n; i += 2) {
        const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(block[i]) | (static_cast<uint16_t>(block[i + 1]) << 8));
        const float f = static_cast<float>(s) * 0.000030517578f;
        *o++ = f;
        if (channels_ == 1) *o++ = f;
    }
    if (!res.status.isOk()) {
        if (!res.status.isEof()) logWarn("mix: reading failed: {}", res.status.message());
        return true;
    }
    if (res.n == 0) return ++emptyReads >= kMaxEmptyReads;
    emptyReads = 0;
    return false;
}

bool decodeFeed::decodeBlock() {
    std::lock_guard<std::mutex> lock(readerMu_);
    if (ended_.load(std::memory_order_relaxed) || full()) return false;
    scratch_.clear();
    const bool done = readOnce(*reader_, block_.data(), scratch_, emptyReads_);
    ring_.push(scratch_.data(), scratch_.size());
    if (done) ended_.store(true, std::memory_order_release);
    if (full()) {
        refilling_.store(false, std::memory_order_relaxed);
    } else {
        refilling_.store(true, std::memory_order_relaxed);
    }
    return true;
}

bool decodeFeed::wantsData() const {
    if (ended() || full()) return false;
    return refilling_.load(std::memory_order_relaxed) || 2 * ring_.buffered() < ring_.capacity();
}

std::chrono::milliseconds decodeFeed::canWait() const {
    const size_t cap = ring_.capacity(), have = ring_.buffered();
    if (2 * have <= cap) return std::chrono::milliseconds(0);
    // At twice the normal speed the callback takes `cap` samples a second
    // (the ring holds 2 s of stereo at the source's rate).
    return std::chrono::milliseconds((have - cap / 2) * 1000 / cap);
}

void decodeFeed::prime(size_t samples) {
    samples = std::min(samples, ring_.capacity() - kMaxBlockSamples);
    while (ring_.buffered() < samples && decodeBlock()) {
    }
}

decodedRun decodeFeed::decodeRun(decode::audioReader& r, size_t samples) const {
    decodedRun run;
    samples = std::min(samples, ring_.capacity() - kMaxBlockSamples);
    run.samples.reserve(samples + kMaxBlockSamples);
    std::array<uint8_t, kBlockBytes> block{};
    while (!run.ended && run.samples.size() < samples)
        run.ended = readOnce(r, block.data(), run.samples, run.emptyReads);
    return run;
}

void decodeFeed::restart(decodedRun& run, std::unique_ptr<ByteSource>& file, std::unique_ptr<decode::audioReader>& r) {
    ring_.reset();
    ring_.push(run.samples.data(), std::min(run.samples.size(), ring_.capacity()));
    emptyReads_ = run.emptyReads;
    refilling_.store(true, std::memory_order_relaxed);
    if (r) {
        std::swap(reader_, r);
        std::swap(file_, file);
    }
    ended_.store(run.ended, std::memory_order_release);
}

void decodeFeed::close() {
    ended_.store(true, std::memory_order_release);
    std::unique_ptr<ByteSource> file;
    std::unique_ptr<decode::audioReader> r;
    {
        std::unique_lock<std::mutex> lock(readerMu_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        file = std::move(file_);
        r = std::move(reader_);
    }
    // The reader goes before its file.
    r.reset();
}

decodeAhead& decodeAhead::instance() {
    static decodeAhead inst;
    return inst;
}

decodeAhead::~decodeAhead() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void decodeAhead::add(const std::shared_ptr<decodeFeed>& f) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        feeds_.push_back(f);
        if (!thread_.joinable() && !stopping_) {
            try {
                thread_ = namedThread("decode", [this] { run(); });
            } catch (const std::system_error& e) {
                // Tried again on the next add; meanwhile sources play what
                // was decoded when they were made, then underrun.
                logErr("mix: cannot start the decoder thread: {}", e.what());
            }
        }
    }
    wake();
}

void decodeAhead::wake() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++wakeSeq_;
    }
    wakeCv_.notify_one();
}

void decodeAhead::progressed() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++progress_;
    }
    progressCv_.notify_all();
}

uint64_t decodeAhead::progress() const {
    std::lock_guard<std::mutex> lock(mu_);
    return progress_;
}

bool decodeAhead::awaitProgress(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return progressCv_.wait_until(lock, deadline, [&] { return progress_ != seen; });
}

size_t decodeAhead::feeds() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& w : feeds_) n += w.expired() ? 0 : 1;
    return n;
}

void decodeAhead::run() {
    runAsBatchWork("mix: decoder");
    std::vector<std::shared_ptr<decodeFeed>> live;
    for (;;) {
        // Dropped outside the lock: the last owner may be this thread, and
        // closing a reader's file is not done with the registry held.
        live.clear();
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            // Taken with the scan: a wake after it changes this, and the
            // wait below returns at once.
            seen = wakeSeq_;
            std::erase_if(feeds_, [](const std::weak_ptr<decodeFeed>& w) { return w.expired(); });
            for (const auto& w : feeds_)
                if (auto f = w.lock()) live.push_back(std::move(f));
        }
        // One block per feed per round: a long track cannot starve another.
        bool playing = false, worked = false;
        std::chrono::milliseconds look = kLongestLook;
        for (const auto& f : live) {
            if (!f->ended()) {
                playing = true;
                look = std::min(look, f->canWait());
            }
            if (f->wantsData() && f->decodeBlock()) {
                progressed();
                worked = true;
            }
        }
        if (worked) continue;
        live.clear();
        std::unique_lock<std::mutex> lock(mu_);
        const auto woken = [&] { return stopping_ || wakeSeq_ != seen; };
        // Consumers never wake this thread: while anything plays it looks
        // again before a ring can fall to half; with nothing to play it
        // sleeps until a feed is added or restarted.
        if (playing) wakeCv_.wait_for(lock, std::max(look, kShortestLook), woken);
        else wakeCv_.wait(lock, woken);
    }
}

} // namespace velmo::mix
