#include "mix/source.h"
#include "mem_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace velmo::mix {
namespace {

using mixtest::MemReader;

constexpr float kStep = 1.0f / 32768;

// The next frame once it is decoded: a test reading more than the source
// decodes when it is made must not depend on how fast the decoder thread is.
Frame next(source& s) {
    EXPECT_TRUE(s.awaitDecoded(1, std::chrono::seconds(10)));
    return s.readFrame();
}

// Stereo reader whose frame i holds (i+1, -(i+1)) steps of 2^-15.
std::unique_ptr<MemReader> rampReader(size_t frames, int rate) {
    return std::make_unique<MemReader>(
        mixtest::genStereo(
            frames, [](size_t i) { return double(i + 1) / 32768; }, [](size_t i) { return -double(i + 1) / 32768; }),
        rate, 2);
}

// Endless generated stereo: frame i is ((i % 20000) + 1, -((i % 20000) + 1)).
class GenReader : public decode::audioReader {
public:
    explicit GenReader(int rate) : rate_(rate) {}
    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return rate_; }
    decode::ReadResult Read(uint8_t* buf, size_t len) override {
        len &= ~size_t{1};
        for (size_t k = 0; k < len; k += 2, pos_ += 2) {
            const int64_t frame = pos_ / 4;
            const int16_t v = static_cast<int16_t>((frame % 20000) + 1);
            const int16_t s = (pos_ % 4 == 0) ? v : static_cast<int16_t>(-v);
            buf[k] = static_cast<uint8_t>(s & 0xff);
            buf[k + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff);
        }
        return {len, Status::ok()};
    }
    Status SeekMs(int64_t ms) override {
        pos_ = ms * rate_ / 1000 * 4;
        return Status::ok();
    }

private:
    int rate_;
    int64_t pos_ = 0;
};

TEST(Source, HalfRatioInterpolatesHalfway) {
    source s(rampReader(3, 22050), 44100);
    EXPECT_DOUBLE_EQ(s.ratio(), 0.5);
    // Two output frames per input frame; the second halfway to the next, the
    // last one towards silence; then ended with zeros.
    const float want[] = {1, 1.5f, 2, 2.5f, 3, 1.5f};
    for (float w : want) {
        Frame f = s.readFrame();
        ASSERT_FALSE(f.ended);
        EXPECT_FLOAT_EQ(f.left, w * kStep);
        EXPECT_FLOAT_EQ(f.right, -w * kStep);
    }
    for (int i = 0; i < 2; ++i) {
        Frame f = s.readFrame();
        EXPECT_TRUE(f.ended);
        EXPECT_EQ(f.left, 0.0f);
        EXPECT_EQ(f.right, 0.0f);
    }
}

TEST(Source, DoubleSpeedSkipsFramesAndPositionRunsTwiceAsFast) {
    source s(rampReader(96000 + 10, 48000), 48000);
    s.SetSpeed(2);
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(next(s).left, float(2 * i + 1) * kStep);
    for (int i = 5; i < 48000; ++i) next(s);
    EXPECT_EQ(s.PositionMs(), 2000);  // one second of output
}

TEST(Source, SpeedAtOrBelowZeroMeansNormal) {
    source s(rampReader(10, 48000), 48000);
    for (double x : {0.0, -1.0}) {
        s.SetSpeed(3);
        s.SetSpeed(x);
        EXPECT_EQ(s.speed(), 1.0);
    }
}

TEST(Source, SpeedIsBoundedSoThePhaseStaysAFrameIndex) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{1e300, 4}, {inf, 1}, {std::nan(""), 1}, {0.01, 0.25}, {2, 2}};
    for (auto [x, want] : cases) {
        SCOPED_TRACE(x);
        source s(rampReader(4000, 48000), 48000);
        s.SetSpeed(x);
        EXPECT_EQ(s.speed(), want);
        // Plays through to the end at that speed (UBSan checks the
        // conversions of the phase on the way).
        int frames = 0;
        while (!s.readFrame().ended) ASSERT_LT(++frames, 20000);
        EXPECT_NEAR(frames, 4000 / want, 2);
    }
}

TEST(Source, MonoBecomesIdenticalPair) {
    std::vector<int16_t> mono = {100, -200, 300};
    source s(std::make_unique<MemReader>(mono, 48000, 1), 48000);
    for (int16_t v : mono) {
        Frame f = s.readFrame();
        EXPECT_FLOAT_EQ(f.left, v * kStep);
        EXPECT_EQ(f.left, f.right);
    }
    EXPECT_TRUE(s.readFrame().ended);
}

TEST(Source, GainScalesBothChannels) {
    source s(rampReader(4, 48000), 48000);
    s.setGain(0.5f);
    EXPECT_EQ(s.gain(), 0.5f);
    Frame f = s.readFrame();
    EXPECT_FLOAT_EQ(f.left, 0.5f * kStep);
    EXPECT_FLOAT_EQ(f.right, -0.5f * kStep);
}

TEST(Source, SeekSetsTrackPosition) {
    source s(std::make_unique<GenReader>(48000), 48000);
    for (int i = 0; i < 1000; ++i) s.readFrame();
    s.SetPositionOffset(5000);
    ASSERT_TRUE(s.SeekMs(61000).isOk());
    EXPECT_EQ(s.PositionMs(), 61000);  // the offset is cleared
    // Frame 2928000 plays next.
    Frame f = s.readFrame();
    EXPECT_FLOAT_EQ(f.left, float((2928000 % 20000) + 1) * kStep);
    EXPECT_FLOAT_EQ(f.right, -float((2928000 % 20000) + 1) * kStep);
    EXPECT_FLOAT_EQ(s.readFrame().left, float((2928001 % 20000) + 1) * kStep);
}

TEST(Source, PositionIsTrackTimeWithOffset) {
    source s(std::make_unique<GenReader>(44100), 48000);
    for (int i = 0; i < 48000; ++i) s.readFrame();
    // Resampled: still one second of track (truncated, so 999 when the
    // summed ratio lands a hair below 44100 frames).
    EXPECT_NEAR(s.PositionMs(), 1000, 1);
    const int64_t p = s.PositionMs();
    s.SetPositionOffset(250);
    EXPECT_EQ(s.PositionMs(), p + 250);
}

TEST(Source, FailedSeekKeepsPlaying) {
    auto r = rampReader(100, 48000);
    r->failSeek = true;
    source s(std::move(r), 48000);
    for (int i = 0; i < 10; ++i) s.readFrame();
    const int64_t before = s.PositionMs();
    Status st = s.SeekMs(1);
    EXPECT_TRUE(st.isError());
    EXPECT_EQ(st.message(), "seek refused");
    EXPECT_EQ(s.PositionMs(), before);
    EXPECT_FLOAT_EQ(s.readFrame().left, 11 * kStep);
}

TEST(Source, SeekAfterEndPlaysAgain) {
    source s(rampReader(4, 48000), 48000);
    while (!s.readFrame().ended) {
    }
    ASSERT_TRUE(s.SeekMs(0).isOk());
    EXPECT_FLOAT_EQ(s.readFrame().left, 1 * kStep);
}

TEST(Source, OddByteOfABlockIsLost) {
    // One 5-byte block: one frame and a stray byte.
    std::vector<uint8_t> b = {0x10, 0x00, 0x20, 0x00, 0x7f};
    source s(std::make_unique<MemReader>(b, 48000, 2, 0), 48000);
    Frame f = s.readFrame();
    EXPECT_FLOAT_EQ(f.left, 16 * kStep);
    EXPECT_FLOAT_EQ(f.right, 32 * kStep);
    EXPECT_TRUE(s.readFrame().ended);
}

TEST(Source, ReaderErrorEndsAfterDecodedFrames) {
    auto r = rampReader(1000, 48000);
    r->maxBlock = 400;  // 100 frames per read
    r->errorAt = 800;   // the third read fails
    source s(std::move(r), 48000);
    int frames = 0;
    while (!s.readFrame().ended) ++frames;
    EXPECT_EQ(frames, 200);
}

TEST(Source, SplitFramesAcrossReads) {
    // Blocks of 6 bytes split every second frame across two reads.
    auto r = rampReader(50, 48000);
    r->maxBlock = 6;
    source s(std::move(r), 48000);
    for (int i = 0; i < 50; ++i) {
        Frame f = s.readFrame();
        ASSERT_FLOAT_EQ(f.left, float(i + 1) * kStep) << i;
        ASSERT_FLOAT_EQ(f.right, -float(i + 1) * kStep) << i;
    }
    EXPECT_TRUE(s.readFrame().ended);
}

// A reader that never delivers and never ends.
class StuckReader : public decode::audioReader {
public:
    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return rate; }
    decode::ReadResult Read(uint8_t*, size_t) override { return {0, Status::ok()}; }
    Status SeekMs(int64_t) override { return Status::ok(); }
    int rate = 48000;
};

TEST(Source, UnusableReadersEndInsteadOfHanging) {
    source stuck(std::make_unique<StuckReader>(), 48000);
    EXPECT_TRUE(stuck.readFrame().ended);

    // A rate of 0 would never advance the position: the track ends at once.
    auto r = std::make_unique<StuckReader>();
    r->rate = 0;
    source noRate(std::move(r), 48000);
    EXPECT_TRUE(noRate.readFrame().ended);
    EXPECT_EQ(noRate.PositionMs(), 0);
}

TEST(Source, LongPlayKeepsOrder) {
    // Crosses many block boundaries and trims; every frame in order.
    source s(std::make_unique<GenReader>(48000), 48000);
    for (int i = 0; i < 100000; ++i) {
        Frame f = next(s);
        ASSERT_FLOAT_EQ(f.left, float((i % 20000) + 1) * kStep) << i;
    }
}

} // namespace
} // namespace velmo::mix
