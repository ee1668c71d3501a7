// The ring and the decoder thread on their own: order across wrap-around,
// refills once the consumer takes the ring below half, the ways a reader
// ends, and feeds forgotten once their owner lets them go.
#include "mix/decode_ahead.h"
#include "gate_reader.h"
#include "mem_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;
using mixtest::GateReader;
using mixtest::MemReader;

// Waits (up to 10 s) until pred holds, woken by the decoder's progress.
bool eventually(const std::function<bool()>& pred) {
    auto& svc = decodeAhead::instance();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const uint64_t seen = svc.progress();
        if (pred()) return true;
        // Progress is only counted for decoded blocks; a short bound also
        // catches changes that are not (a feed let go).
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        svc.awaitProgress(seen, std::min(deadline, std::chrono::steady_clock::now() + 50ms));
    }
}

TEST(PcmRing, KeepsOrderAcrossWrapAround) {
    pcmRing r(8);
    EXPECT_EQ(r.room(), 8u);
    const float a[] = {1, 2, 3, 4, 5, 6};
    r.push(a, 6);
    EXPECT_EQ(r.room(), 2u);
    r.release(4);
    EXPECT_EQ(r.buffered(), 2u);
    const float b[] = {7, 8, 9, 10};
    r.push(b, 4);  // wraps
    EXPECT_EQ(r.room(), 2u);
    for (uint64_t p = 4; p < 10; ++p) EXPECT_EQ(r.at(p), float(p + 1)) << p;
    r.reset();
    EXPECT_EQ(r.written(), 0u);
    EXPECT_EQ(r.room(), 8u);
}

TEST(PcmRing, ProducerAndConsumerThreads) {
    // Odd chunk sizes against an even capacity: every sample arrives once, in
    // order (ThreadSanitizer checks the hand-over).
    pcmRing r(64);
    constexpr uint64_t kTotal = 50000;
    std::thread producer([&] {
        std::vector<float> chunk;
        uint64_t next = 0;
        while (next < kTotal) {
            const size_t n = std::min<uint64_t>({r.room(), 1 + next % 37, kTotal - next});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            chunk.resize(n);
            for (size_t k = 0; k < n; ++k) chunk[k] = float(next + k);
            r.push(chunk.data(), n);
            next += n;
        }
    });
    uint64_t pos = 0;
    while (pos < kTotal) {
        const uint64_t w = r.written();
        if (w == pos) {
            std::this_thread::yield();
            continue;
        }
        for (; pos < w; ++pos) ASSERT_EQ(r.at(pos), float(pos));
        r.release(pos);
    }
    producer.join();
}

std::shared_ptr<decodeFeed> feedOf(std::unique_ptr<decode::audioReader> r) {
    const int ch = r->Channels(), rate = r->SampleRate();
    return std::make_shared<decodeFeed>(nullptr, std::move(r), ch, rate, false);
}

TEST(DecodeFeed, DecoderFillsAndRefillsBelowHalf) {
    auto f = feedOf(std::make_unique<GateReader>(8000));
    pcmRing& ring = f->ring();
    f->prime(4096);
    EXPECT_GE(ring.buffered(), 4096u);
    decodeAhead::instance().add(f);
    ASSERT_TRUE(eventually([&] { return f->full(); }));
    const uint64_t firstFill = ring.written();

    // Taking a little leaves it alone; taking it below half brings it back
    // up, the samples still in order. Nothing wakes the decoder: it comes
    // back to look on its own.
    ring.release(firstFill / 4);
    ring.release(3 * firstFill / 4 & ~uint64_t{1});
    ASSERT_TRUE(eventually([&] { return f->full(); }));
    EXPECT_GT(ring.written(), firstFill);
    for (uint64_t p = ring.released(); p < ring.written(); p += 2) {
        const int64_t frame = static_cast<int64_t>(p / 2);
        ASSERT_EQ(ring.at(p), mixtest::gateValue(frame) / 32768.0f) << p;
        ASSERT_EQ(ring.at(p + 1), -mixtest::gateValue(frame) / 32768.0f) << p;
    }
    EXPECT_FALSE(f->ended());
}

// A reader that never delivers and never ends.
class EmptyReader : public MemReader {
public:
    EmptyReader() : MemReader(std::vector<int16_t>(2, 1), 8000, 2) {}
    decode::ReadResult Read(uint8_t*, size_t) override { return {0, Status::ok()}; }
};

// How long the decoder may leave a ring alone: until it could fall to half
// at twice the normal speed.
TEST(DecodeFeed, CanWaitUntilTheRingCouldFallToHalf) {
    // 8000 Hz: a ring of 32000 samples, 2 s of stereo.
    auto f = feedOf(std::make_unique<GateReader>(8000));
    pcmRing& ring = f->ring();
    ASSERT_EQ(ring.capacity(), 32000u);
    std::vector<float> zeros(ring.capacity(), 0.0f);
    struct Case {
        size_t buffered;
        long long ms;
    };
    for (const Case c : {Case{32000, 500}, Case{24000, 250}, Case{16001, 0}, Case{16000, 0}, Case{0, 0}}) {
        ring.reset();
        ring.push(zeros.data(), c.buffered);
        EXPECT_EQ(f->canWait().count(), c.ms) << c.buffered;
    }
}

TEST(DecodeFeed, EndsWithTheReader) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<decode::audioReader>()> reader;
        size_t samples;  // decoded before the end
    };
    const Case cases[] = {
        {"end of data", [] { return std::make_unique<MemReader>(std::vector<int16_t>(10000, 7), 8000, 2); }, 10000},
        {"mono doubles", [] { return std::make_unique<MemReader>(std::vector<int16_t>(3000, 7), 8000, 1); }, 6000},
        {"read error",
         [] {
             auto r = std::make_unique<MemReader>(std::vector<int16_t>(10000, 7), 8000, 2);
             r->maxBlock = 400;
             r->errorAt = 800;
             return r;
         },
         400},
        {"only empty reads", [] { return std::make_unique<EmptyReader>(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = feedOf(c.reader());
        decodeAhead::instance().add(f);
        ASSERT_TRUE(eventually([&] { return f->ended(); }));
        EXPECT_EQ(f->ring().written(), c.samples);
        if (c.samples > 0) {
            EXPECT_EQ(f->ring().at(c.samples - 1), 7 / 32768.0f);
        }
        EXPECT_FALSE(f->wantsData());
        EXPECT_FALSE(f->decodeBlock());
    }
}

TEST(DecodeFeed, RestartReplacesContentAndReader) {
    auto f = feedOf(std::make_unique<GateReader>(8000));
    f->prime(8192);
    GateReader other(8000);
    ASSERT_TRUE(other.SeekMs(1000).isOk());
    decodedRun run = f->decodeRun(other, 100);
    EXPECT_FALSE(run.ended);
    EXPECT_GE(run.samples.size(), 100u);
    std::unique_ptr<ByteSource> file;
    std::unique_ptr<decode::audioReader> r = std::make_unique<GateReader>(8000);
    {
        std::lock_guard<std::mutex> lock(f->readerMu());
        f->restart(run, file, r);
    }
    ASSERT_NE(r, nullptr);  // the old reader, handed back
    EXPECT_EQ(f->ring().released(), 0u);
    EXPECT_EQ(f->ring().written(), run.samples.size());
    EXPECT_EQ(f->ring().at(0), mixtest::gateValue(8000) / 32768.0f);
}

TEST(DecodeAheadService, ForgetsFeedsTheirOwnersDropped) {
    auto& svc = decodeAhead::instance();
    const size_t before = svc.feeds();
    {
        auto f = feedOf(std::make_unique<GateReader>(8000));
        svc.add(f);
        EXPECT_EQ(svc.feeds(), before + 1);
    }
    // The decoder may still hold it for the block it is decoding.
    EXPECT_TRUE(eventually([&] { return svc.feeds() == before; }));
}

} // namespace
} // namespace velmo::mix
