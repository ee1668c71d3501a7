// A source fed by the decoder thread: the consumer never waits on a stalled
// reader (it plays silence and counts an underrun, the position standing
// still), nothing is lost or reordered once the reader moves again, the end
// comes only after the ring drained, and seeks land where a fresh reader
// sought to the same place does.
#include "decode/audio_reader.h"
#include "mix/pipeline.h"
#include "mix/source.h"
#include "gate_reader.h"
#include "mem_reader.h"
#include "../common/waiting.h"
#include "../common/wav_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;
using mixtest::GateReader;
using mixtest::gateValue;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 8000;
constexpr size_t kChunk = 256;
// Far above any callback's work, even on a loaded machine under a
// sanitizer; a consumer that waited for the held read would never return
// while the gate is shut.
constexpr auto kConsumerBound = 1s;
// Reads the source makes on its own before the test's gate holds one: the
// priming at construction (1 s) and a little more.
constexpr int kFreeReads = 10;

float sample(int16_t v) { return static_cast<float>(v) * 0.000030517578f; }

// readBlock, checked not to wait; appends the frames that carried data (a
// gate frame is never 0) to `real` as frame values.
size_t timedRead(source& s, std::vector<int>& real, size_t frames = kChunk) {
    std::vector<float> lr(2 * frames, 7.0f);
    const auto t0 = Clock::now();
    const size_t n = s.readBlock(lr.data(), frames);
    EXPECT_LT(Clock::now() - t0, kConsumerBound);
    for (size_t k = 0; k < n; ++k)
        if (lr[2 * k] != 0) real.push_back(static_cast<int>(std::lround(lr[2 * k] * 32768)));
    return n;
}

// Frames taken so far were gate frames first..first+count-1, in order.
void expectRun(const std::vector<int>& real, int64_t first) {
    for (size_t k = 0; k < real.size(); ++k)
        ASSERT_EQ(real[k], gateValue(first + static_cast<int64_t>(k))) << "frame " << k;
}

TEST(SourceAhead, StalledReaderCostsUnderrunsNeverWaits) {
    constexpr int64_t kFrames = 3 * kRate;
    auto r = std::make_unique<GateReader>(kRate, kFrames);
    GateReader& gate = *r;
    gate.holdAfter(kFreeReads);
    source s(std::move(r), kRate);
    ASSERT_TRUE(gate.waitHeld(10s));

    // What was decoded plays; then silence, counted, the position still.
    std::vector<int> real;
    int reads = 0;
    while (s.underruns() == 0) {
        ASSERT_EQ(timedRead(s, real), kChunk);
        ASSERT_LT(++reads, 1000) << "never ran dry";
    }
    ASSERT_GT(real.size(), 0u);
    ASSERT_LT(real.size(), static_cast<size_t>(kFrames));
    const int64_t pos = s.PositionMs();
    const size_t before = real.size();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(timedRead(s, real), kChunk);  // not the end
        EXPECT_EQ(s.PositionMs(), pos);
    }
    EXPECT_EQ(real.size(), before);
    EXPECT_GE(s.underruns(), 6u);

    // Moving again: the rest in order, and the end only once all is out.
    gate.open();
    for (;;) {
        ASSERT_TRUE(s.awaitDecoded(kChunk, 10s));
        const size_t n = timedRead(s, real);
        if (n < kChunk) break;
    }
    EXPECT_EQ(real.size(), static_cast<size_t>(kFrames));
    expectRun(real, 0);
    EXPECT_EQ(s.PositionMs(), kFrames * 1000 / kRate);
    std::vector<int> none;
    EXPECT_EQ(timedRead(s, none), 0u);  // ended stays ended
}

TEST(SourceAhead, SeekWhileTheReaderIsHeldDoesNotStopTheConsumer) {
    auto r = std::make_unique<GateReader>(kRate);
    GateReader& gate = *r;
    gate.holdAfter(kFreeReads);
    source s(std::move(r), kRate);
    ASSERT_TRUE(gate.waitHeld(10s));

    // The seek waits for the reader; the consumer goes on meanwhile.
    auto seek = std::async(std::launch::async, [&] { return s.SeekMs(1000); });
    std::vector<int> real;
    for (int i = 0; i < 20; ++i) timedRead(s, real);
    EXPECT_EQ(seek.wait_for(0s), std::future_status::timeout);
    expectRun(real, 0);

    gate.open();
    ASSERT_TRUE(seek.get().isOk());
    EXPECT_EQ(s.PositionMs(), 1000);
    real.clear();
    ASSERT_TRUE(s.awaitDecoded(kChunk, 10s));
    ASSERT_EQ(timedRead(s, real), kChunk);
    ASSERT_EQ(real.size(), kChunk);
    expectRun(real, kRate);
}

// Forwards to a gate the test keeps, and tells when it is destroyed: the
// gate outlives the reader the decoder thread lets go of.
class GateHandle : public decode::audioReader {
public:
    GateHandle(std::shared_ptr<GateReader> g, std::shared_ptr<std::atomic<bool>> gone)
        : g_(std::move(g)), gone_(std::move(gone)) {}
    ~GateHandle() override { gone_->store(true); }
    int Bitrate() const override { return g_->Bitrate(); }
    int Channels() const override { return g_->Channels(); }
    int DurationMs() const override { return g_->DurationMs(); }
    int SampleRate() const override { return g_->SampleRate(); }
    decode::ReadResult Read(uint8_t* buf, size_t len) override { return g_->Read(buf, len); }
    Status SeekMs(int64_t ms) override { return g_->SeekMs(ms); }

private:
    std::shared_ptr<GateReader> g_;
    std::shared_ptr<std::atomic<bool>> gone_;
};

// The last owner of a source may be the sound server's callback: letting it
// go must not wait for a read the decoder thread is stuck in. The reader
// closes once that read returns.
TEST(SourceAhead, DroppingTheSourceNeverWaitsForAHeldRead) {
    auto gate = std::make_shared<GateReader>(kRate);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    gate->holdAfter(kFreeReads);
    auto s = std::make_unique<source>(std::make_unique<GateHandle>(gate, gone), kRate);
    ASSERT_TRUE(gate->waitHeld(10s));

    auto drop = std::async(std::launch::async, [&] { s.reset(); });
    const bool quick = drop.wait_for(10s) == std::future_status::ready;
    EXPECT_FALSE(gone->load()) << "the decoder thread still reads it";
    gate->open();
    ASSERT_TRUE(quick) << "dropping the source waited for the held read";
    EXPECT_TRUE(testing::eventually([&] { return gone->load(); })) << "closed after the read";
}

TEST(SourceAhead, FailedSeekChangesNothing) {
    auto r = std::make_unique<GateReader>(kRate);
    r->failSeek = true;
    source s(std::move(r), kRate);
    std::vector<int> real;
    timedRead(s, real);
    const int64_t pos = s.PositionMs();
    const Status st = s.SeekMs(2000);
    EXPECT_EQ(st.message(), "seek refused");
    EXPECT_EQ(s.PositionMs(), pos);
    ASSERT_TRUE(s.awaitDecoded(kChunk, 10s));
    timedRead(s, real);
    ASSERT_EQ(real.size(), 2 * kChunk);
    expectRun(real, 0);
}

// A 16-bit stereo WAV of `frames` frames of noise, written as a real file.
std::vector<int16_t> writeWav(const std::string& path, int rate, size_t frames) {
    std::vector<int16_t> pcm(2 * frames);
    uint32_t h = 12345;
    for (int16_t& v : pcm) {
        h = h * 1664525u + 1013904223u;
        v = static_cast<int16_t>(h >> 16);
    }
    testing::writeStereoWav(path, pcm, rate);
    return pcm;
}

struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        dir = std::filesystem::temp_directory_path() / ("velmo-ahead-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(SourceAhead, SeekInAFileMatchesAFreshReader) {
    TempDir tmp;
    const std::string path = (tmp.dir / "noise.wav").string();
    constexpr int kFileRate = 44100;
    constexpr size_t kFileFrames = 3 * kFileRate;
    writeWav(path, kFileRate, kFileFrames);

    decode::OpenedAudio opened = decode::openAudio(path);
    EXPECT_EQ(opened.path, path);
    source s(std::move(opened), kFileRate);
    std::vector<float> got(2 * 2048);
    // Some playing first, so each seek replaces a ring in use.
    ASSERT_TRUE(s.awaitDecoded(2048, 10s));
    ASSERT_EQ(s.readBlock(got.data(), 2048), 2048u);

    // Whole frames at this rate: no interpolation between file samples.
    for (int64_t ms : {2500, 0, 1230, 2990, 1230}) {
        SCOPED_TRACE(ms);
        ASSERT_TRUE(s.SeekMs(ms).isOk());
        EXPECT_EQ(s.PositionMs(), ms);

        decode::OpenedAudio fresh = decode::openAudio(path);
        ASSERT_TRUE(fresh.reader->SeekMs(ms).isOk());
        std::vector<uint8_t> bytes(4 * 2048);
        size_t have = 0;
        for (;;) {
            const decode::ReadResult res = fresh.reader->Read(bytes.data() + have, bytes.size() - have);
            have += res.n;
            if (!res.status.isOk() || have == bytes.size()) break;
        }
        const size_t want = have / 4;

        ASSERT_TRUE(s.awaitDecoded(2048, 10s));
        const size_t n = s.readBlock(got.data(), 2048);
        ASSERT_EQ(n, want);
        for (size_t k = 0; k < n; ++k) {
            const int16_t l = static_cast<int16_t>(bytes[4 * k] | (bytes[4 * k + 1] << 8));
            const int16_t r = static_cast<int16_t>(bytes[4 * k + 2] | (bytes[4 * k + 3] << 8));
            ASSERT_EQ(got[2 * k], sample(l)) << "frame " << k;
            ASSERT_EQ(got[2 * k + 1], sample(r)) << "frame " << k;
        }
    }
    // Past the end: ended at once.
    ASSERT_TRUE(s.SeekMs(5000).isOk());
    ASSERT_TRUE(s.awaitDecoded(1, 10s));
    EXPECT_EQ(s.readBlock(got.data(), 16), 0u);
}

TEST(PipelineAhead, AwaitDecodedWaitsForEverySourceWithinItsBound) {
    pipeline p(kRate);
    auto r = std::make_unique<GateReader>(kRate);
    GateReader& gate = *r;
    gate.holdAfter(kFreeReads);
    auto held = std::make_shared<source>(std::move(r), kRate);
    ASSERT_TRUE(gate.waitHeld(10s));
    p.add(std::make_shared<source>(mixtest::sineReader(440, 0.3, kRate, 1), kRate));
    p.add(held);

    // Far more than the held source has: the wait gives up at its bound.
    EXPECT_FALSE(p.awaitDecoded(3 * kRate, 100ms));
    gate.open();
    EXPECT_TRUE(p.awaitDecoded(kRate / 2, 10s));
    // More than a ring holds: ready once the ring is full (the sine, done,
    // counts as ready as well).
    EXPECT_TRUE(p.awaitDecoded(3 * kRate, 10s));
}

} // namespace
} // namespace velmo::mix
