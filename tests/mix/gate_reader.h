#pragma once
// A generated-PCM reader whose reads the test can hold up, as a stalled disk
// or network mount would: after a set number of reads each read waits until
// the test opens the gate again.
#include "decode/audio_reader.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmo::mixtest {

// Stereo frame k holds (v, -v), v = (k % 20000) + 1, in steps of 2^-15.
inline int16_t gateValue(int64_t frame) { return static_cast<int16_t>((frame % 20000) + 1); }

class GateReader : public decode::audioReader {
public:
    // frames < 0: endless.
    GateReader(int rate, int64_t frames = -1) : rate_(rate), frames_(frames) {}

    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return rate_; }

    decode::ReadResult Read(uint8_t* buf, size_t len) override {
        std::unique_lock<std::mutex> lock(mu_);
        ++reads_;
        if (holdFrom_ >= 0 && reads_ > holdFrom_) {
            ++stalls_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return holdFrom_ < 0 || reads_ <= holdFrom_; });
        }
        len &= ~size_t{3};
        size_t n = 0;
        for (; n < len && (frames_ < 0 || pos_ < frames_); n += 4, ++pos_) {
            const int16_t v = gateValue(pos_);
            put(buf + n, v);
            put(buf + n + 2, static_cast<int16_t>(-v));
        }
        if (frames_ >= 0 && pos_ >= frames_) return {n, Status::eof()};
        return {n, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (failSeek) return Status::error("seek refused");
        pos_ = ms * rate_ / 1000;
        return Status::ok();
    }

    // Reads after the next `more` ones wait until open().
    void holdAfter(int more) {
        std::lock_guard<std::mutex> lock(mu_);
        holdFrom_ = reads_ + more;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            holdFrom_ = -1;
        }
        cv_.notify_all();
    }
    // Waits until a read is held at the gate.
    bool waitHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return stalls_ > 0 && holdFrom_ >= 0; });
    }
    int reads() {
        std::lock_guard<std::mutex> lock(mu_);
        return reads_;
    }

    bool failSeek = false;  // set before the reader is shared

private:
    static void put(uint8_t* p, int16_t v) {
        p[0] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff);
        p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    const int rate_;
    const int64_t frames_;
    int64_t pos_ = 0;
    int reads_ = 0, stalls_ = 0;
    int64_t holdFrom_ = -1;
};

} // namespace velmo::mixtest
