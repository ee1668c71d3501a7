/*
 * Serves generated 16-bit PCM from memory as a decoder would. The generators sample a function of
 * the frame index into interleaved stereo, the reader keeps those samples as bytes, and Read and
 * SeekMs share one byte cursor over them. The public knobs are consulted on each call, so a test
 * can change them between calls, and the two counters include calls that fail.
 */
#pragma once
// In-memory audioReader over generated PCM, with knobs for the reader
// behaviours the source must cope with.
#include "decode/audio_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmo::mixtest {

constexpr double kPi = 3.141592653589793;

class MemReader : public decode::audioReader {
public:
    MemReader(std::vector<int16_t> samples, int rate, int channels)
        : pcm_(samples.size() * 2), rate_(rate), channels_(channels) {
        std::memcpy(pcm_.data(), samples.data(), pcm_.size());
    }
    // Raw bytes as given (odd lengths allowed).
    MemReader(std::vector<uint8_t> bytes, int rate, int channels, int)
        : pcm_(std::move(bytes)), rate_(rate), channels_(channels) {}

    int Bitrate() const override { return 0; }
    int Channels() const override { return channels_; }
    int DurationMs() const override {
        // Clamping the channel count to 1 avoids a division by zero; a trailing partial frame is
        // not counted.
        const int64_t frames = static_cast<int64_t>(pcm_.size()) / (2 * std::max(channels_, 1));
        return rate_ > 0 ? static_cast<int>(frames * 1000 / rate_) : 0;
    }
    int SampleRate() const override { return rate_; }

    decode::ReadResult Read(uint8_t* buf, size_t len) override {
        ++reads;
        if (errorAt >= 0 && pos_ >= static_cast<size_t>(errorAt)) return {0, Status::error("read failure")};
        size_t n = std::min(len, pcm_.size() - pos_);
        if (maxBlock > 0) n = std::min(n, maxBlock);
        // Cannot wrap, as a position at or past errorAt has already returned. With errorAt 10 on
        // longer data, 8-byte reads give 8 bytes, then 2, then the error.
        if (errorAt >= 0) n = std::min(n, static_cast<size_t>(errorAt) - pos_);
        std::memcpy(buf, pcm_.data() + pos_, n);
        pos_ += n;
        // The end comes together with the last bytes, not in an extra empty read.
        if (pos_ >= pcm_.size()) return {n, Status::eof()};
        return {n, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        ++seeks;
        if (failSeek) return Status::error("seek refused");
        const size_t frameBytes = 2 * static_cast<size_t>(std::max(channels_, 1));
        // Rounds down to a whole frame: 10 ms at 22050 Hz is frame 220, byte 880 in stereo. A
        // target past the end is cut to it, so the next Read gives 0 bytes.
        const size_t frame = static_cast<size_t>(ms * rate_ / 1000);
        pos_ = std::min(frame * frameBytes, pcm_.size());
        return Status::ok();
    }

    size_t maxBlock = 0;   // cap on bytes per Read (0: none)
    int64_t errorAt = -1;  // byte offset where reads fail
    bool failSeek = false;
    int reads = 0, seeks = 0;

private:
    std::vector<uint8_t> pcm_;
    size_t pos_ = 0;
    int rate_, channels_;
};

// Interleaved stereo samples from a function of the frame index.
inline std::vector<int16_t> genStereo(size_t frames, const std::function<double(size_t)>& left,
                                      const std::function<double(size_t)>& right) {
    std::vector<int16_t> s(2 * frames);
    // The upper bound keeps 1.0 inside int16_t: it becomes 32767, while -1.0 gives -32768 and 0.5
    // gives 16384.
    auto q = [](double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 32767.0 / 32768) * 32768)); };
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = q(left(i));
        s[2 * i + 1] = q(right(i));
    }
    return s;
}

inline std::vector<int16_t> sineStereo(double freq, double amp, int rate, double seconds) {
    const size_t n = static_cast<size_t>(seconds * rate);
    auto f = [=](size_t i) { return amp * std::sin(2 * kPi * freq * double(i) / rate); };
    return genStereo(n, f, f);
}

inline std::unique_ptr<MemReader> sineReader(double freq, double amp, int rate, double seconds) {
    return std::make_unique<MemReader>(sineStereo(freq, amp, rate, seconds), rate, 2);
}

// Samples of a mixer's byte output.
inline std::vector<int16_t> s16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    // Low byte first; an odd last byte is dropped.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

} // namespace velmo::mixtest
