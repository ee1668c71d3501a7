// The whole chain without a sound server: reader, source, mixer, end-of-data
// watcher and a capture stream that pulls on its own thread like the server
// does. Also the concurrency of the mixer and source locks (run under TSan).
#include "core/error.h"
#include "mix/capture.h"
#include "mix/crossfade.h"
#include "mem_reader.h"
#include "../common/waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;
using velmo::testing::eventually;
using velmo::testing::kPatience;

struct Chain {
    std::shared_ptr<pipeline> pipe;
    std::shared_ptr<eofReader> eof;
    std::shared_ptr<VolumeChan> volumes = std::make_shared<VolumeChan>(1);
    std::shared_ptr<captureStream> stream;
};

Chain makeChain(captureClient& client, int rate, std::vector<SourceRef> sources, double volume = 1.0) {
    Chain c;
    c.pipe = std::make_shared<pipeline>(rate);
    for (auto& s : sources) c.pipe->add(s);
    c.eof = std::make_shared<eofReader>(c.pipe);
    c.stream = std::dynamic_pointer_cast<captureStream>(newStream(client, c.eof, rate, volume, c.volumes));
    return c;
}

TEST(Capture, PlaysTrackToEndAndSignalsEndOfData) {
    captureClient client;
    auto pcm = mixtest::sineStereo(440, 0.5, 48000, 0.5);
    auto src = std::make_shared<source>(std::make_unique<mixtest::MemReader>(pcm, 48000, 2), 48000);
    Chain c = makeChain(client, 48000, {src}, 0.75);
    EXPECT_TRUE(c.stream->corked());
    EXPECT_FALSE(c.stream->Running());
    EXPECT_EQ(c.stream->params().tlength, 96000u);
    EXPECT_EQ(c.stream->volumes(), (ChannelVolumes{49152, 49152}));
    // A window for a wrong early read; a slow machine only narrows it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.stream->capturedBytes(), 0u);  // corked: nothing read
    EXPECT_EQ(src->PositionMs(), 0);

    c.stream->Start();
    ASSERT_TRUE(c.stream->waitForEnd(kPatience));
    EXPECT_TRUE(c.eof->eofCh().closed());
    EXPECT_FALSE(c.stream->Running());
    auto out = mixtest::s16(c.stream->captured());
    ASSERT_GE(out.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_NEAR(out[i], pcm[i], 1) << i;
    for (size_t i = pcm.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0);
    EXPECT_EQ(src->PositionMs(), 500);
    c.stream->Close();
    c.stream->Close();
}

TEST(Capture, PauseStopStartAndClose) {
    captureClient client;
    auto src = std::make_shared<source>(mixtest::sineReader(440, 0.5, 48000, 30), 48000);
    Chain c = makeChain(client, 48000, {src});
    c.stream->Start();
    ASSERT_TRUE(c.stream->waitForBytes(4096, kPatience));
    c.stream->Pause();
    EXPECT_FALSE(c.stream->Running());
    // What is kept stops at the pause: a chunk that was being read is
    // dropped. That one read may still move the source, by a chunk at most.
    const size_t held = c.stream->capturedBytes();
    const int64_t pos = src->PositionMs();
    const int64_t chunkMs = 4096 / 4 * 1000 / 48000 + 1;
    // A window for a wrong read while paused; a slow machine only narrows it.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.stream->capturedBytes(), held);  // paused: nothing read
    EXPECT_LE(src->PositionMs() - pos, chunkMs);
    c.stream->Stop();
    c.stream->Start();
    EXPECT_TRUE(c.stream->Running());
    ASSERT_TRUE(c.stream->waitForBytes(held + 4096, kPatience));
    c.stream->Close();
    EXPECT_FALSE(c.stream->Running());
    EXPECT_THROW(c.stream->Start(), Error);
}

TEST(Capture, VolumeChangesArriveAsLatestValue) {
    captureClient client;
    Chain c = makeChain(client, 44100, {});
    c.stream->Start();
    client.setSinkInputVolume(c.stream->SinkInputIndex(), {32768, 32768});
    c.stream->externalVolumeChange({1000, 2000});
    EXPECT_EQ(c.volumes->tryRecv(), (ChannelVolumes{1000, 2000}));
    c.stream->SetSinkInputVolume({1000, 2000});  // no change: no notification
    EXPECT_FALSE(c.volumes->tryRecv().has_value());
    c.stream->Close();
    c.stream->externalVolumeChange({5, 5});  // closed: notifications end
    EXPECT_FALSE(c.volumes->tryRecv().has_value());
}

TEST(Capture, StreamFailureAndDeadServer) {
    captureClient client;
    client.failNextStream("Connection terminated");
    try {
        makeChain(client, 48000, {});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Connection terminated");
    }
    Chain c = makeChain(client, 48000, {});
    c.stream->Start();
    c.stream->kill();
    EXPECT_FALSE(c.stream->Running());
    c.stream->Close();
}

TEST(Capture, DefaultSink) {
    captureClient client;
    SinkInfo s = client.getSinkInfo();
    EXPECT_EQ(s.volumes, (ChannelVolumes{65536, 65536}));
    client.setSinkVolume(s.index, {98304, 98304});
    EXPECT_EQ(client.getSinkInfo().volumes, (ChannelVolumes{98304, 98304}));
}

// Everything the player, the crossfade task and the D-Bus handlers do to a
// playing mixer, at once, while the stream pulls. Checked by TSan and ASan.
TEST(Capture, ConcurrentControlWhilePlaying) {
    CaptureOptions opt;
    opt.chunkBytes = 1024;
    opt.maxBytes = std::numeric_limits<size_t>::max();  // never full, however long the run
    captureClient client(opt);
    auto a = std::make_shared<source>(mixtest::sineReader(440, 0.3, 48000, 20), 48000);
    auto viz = std::make_shared<vizMailbox>(1);
    auto pipe = std::make_shared<pipeline>(48000, viz);
    pipe->add(a);
    auto eof = std::make_shared<eofReader>(pipe);
    auto stream = std::dynamic_pointer_cast<captureStream>(newStream(client, eof, 48000, 1.0, nullptr));
    stream->Start();

    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {  // player: seeks, gains, positions, speed
        int i = 0;
        while (!stop) {
            a->SeekMs((i++ % 10) * 100);
            a->setGain(0.5f + 0.1f * float(i % 5));
            (void)a->PositionMs();
            pipe->SetSpeed(i % 2 ? 1.0 : 1.25);
            std::this_thread::sleep_for(1ms);
        }
    });
    ts.emplace_back([&] {  // equaliser methods
        int i = 0;
        while (!stop) {
            pipe->setEQ(dsp::buildEQFilters({{dsp::BandType::Peak, 1000, double(i++ % 7 - 3), 1.41}}, 48000));
            std::this_thread::sleep_for(1ms);
        }
    });
    ts.emplace_back([&] {  // visualisation reader
        while (!stop) {
            viz->tryRecv();
            std::this_thread::sleep_for(1ms);
        }
    });
    ts.emplace_back([&] {  // crossfades in and out of extra sources
        while (!stop) {
            auto b = std::make_shared<source>(mixtest::sineReader(880, 0.3, 44100, 1), 48000);
            auto c = std::make_shared<source>(mixtest::sineReader(660, 0.3, 22050, 1), 48000);
            c->setGain(0);
            pipe->add(b);
            pipe->add(c);
            crossfade(*pipe, b, c, 20ms);
            pipe->remove(c);
        }
    });
    ts.emplace_back([&] {  // stream control and watcher
        while (!stop) {
            (void)stream->Running();
            stream->Pause();
            stream->Stop();
            stream->Start();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(400ms);  // the storm
    stop = true;
    for (auto& t : ts) t.join();
    // The control thread ends on a start: the stream pulls on.
    EXPECT_TRUE(stream->waitForBytes(1, kPatience));
    stream->Close();
}

TEST(Capture, PacedByClock) {
    velmo::testing::ParkingClock clock;
    CaptureOptions opt;
    opt.clock = &clock;
    const size_t chunk = 4800 * 4;  // 100 ms per pull
    opt.chunkBytes = chunk;
    captureClient client(opt);
    Chain c = makeChain(client, 48000, {});
    // The pulling thread is the only one on this clock: once it parked at
    // the present time, it took every pull that was due.
    auto pulled = [&] {
        const TimePoint t = clock.now();
        EXPECT_TRUE(eventually([&] {
            auto parks = clock.parks();
            return parks.size() == 1 && parks[0].at >= t;
        }));
        return c.stream->capturedBytes();
    };
    c.stream->Start();
    EXPECT_EQ(pulled(), chunk) << "the first pull at once";
    clock.advance(99ms);
    EXPECT_EQ(pulled(), chunk) << "the next one not before the first has played";
    clock.advance(1ms);
    EXPECT_EQ(pulled(), 2 * chunk);
    clock.advance(250ms);
    EXPECT_EQ(pulled(), 4 * chunk) << "at 350 ms: the pulls at 0, 100, 200 and 300 ms";
    c.stream->Close();
}

// A drain completes when the last chunk has played on the paced clock and
// the output's latency has passed; a stream that goes away reports failure.
TEST(Capture, DrainCompletesAfterThePlayOutAndTheLatency) {
    struct Case {
        const char* name;
        std::chrono::milliseconds latency;
        enum { Play, Close, Kill } how;
    };
    const std::vector<Case> cases = {
        {"no latency", 0ms, Case::Play},
        {"half a second held", 500ms, Case::Play},
        {"closed before it played out", 500ms, Case::Close},
        {"killed before it played out", 500ms, Case::Kill},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmo::testing::ParkingClock clock;
        CaptureOptions opt;
        opt.clock = &clock;
        opt.chunkBytes = 4800 * 4;  // 100 ms per pull
        opt.latency = c.latency;
        captureClient client(opt);
        // 250 ms of audio: pulls at 0, 100 and 200 ms, the last one short.
        auto src = std::make_shared<source>(mixtest::sineReader(440, 0.3, 48000, 0.25), 48000);
        Chain ch = makeChain(client, 48000, {src});
        EXPECT_EQ(ch.stream->Latency(), std::chrono::microseconds(c.latency));
        std::mutex mu;
        std::vector<bool> reports;
        auto report = [&](bool played) {
            std::lock_guard<std::mutex> g(mu);
            reports.push_back(played);
        };
        auto got = [&] {
            std::lock_guard<std::mutex> g(mu);
            return reports;
        };
        // The pulling thread is the only one on this clock: once it parked
        // at the present time, it did everything that was due.
        auto parkedNow = [&] {
            const TimePoint t = clock.now();
            for (const auto& p : clock.parks())
                if (p.at >= t) return true;
            return false;
        };
        const TimePoint t0 = clock.now();
        ch.stream->Start();
        ch.stream->Drain(report);
        // Step the clock until the data ended.
        for (int i = 0; i < 10 && !ch.stream->waitForEnd(10ms); ++i) {
            EXPECT_TRUE(eventually(parkedNow));
            clock.advance(100ms);
        }
        ASSERT_TRUE(ch.stream->waitForEnd(kPatience));
        EXPECT_TRUE(got().empty()) << "not before the last chunk played";
        if (c.how == Case::Close) ch.stream->Close();
        if (c.how == Case::Kill) ch.stream->kill();
        if (c.how != Case::Play) {
            EXPECT_EQ(got(), std::vector<bool>{false});
            EXPECT_EQ(ch.stream->drainsPlayed(), 0);
            continue;
        }
        // The last pull (at 200 ms) plays until 300 ms; then the latency.
        while (got().empty() && clock.now() - t0 < 3s) {
            EXPECT_TRUE(eventually([&] { return parkedNow() || !got().empty(); }));
            if (got().empty()) clock.advance(10ms);
        }
        EXPECT_EQ(got(), std::vector<bool>{true});
        EXPECT_EQ(ch.stream->drainsPlayed(), 1);
        // The report comes when the play-out time plus the latency has passed.
        const auto at = clock.now() - t0;
        EXPECT_GE(at, c.latency + 300ms);
        EXPECT_LE(at, c.latency + 310ms);
        ch.stream->Close();
        EXPECT_EQ(got().size(), 1u) << "reported once";
    }
}

// A drain asked of a stream that is gone reports failure at once.
TEST(Capture, DrainOfAClosedStreamFails) {
    captureClient client;
    Chain ch = makeChain(client, 48000, {});
    ch.stream->Close();
    int played = -1;
    ch.stream->Drain([&](bool p) { played = p; });
    EXPECT_EQ(played, 0);
}

} // namespace
} // namespace velmo::mix
