// The player task against a capture output paced by a fake clock: real
// files, the real mixer and sources, simulated seconds.
#include "core/files.h"
#include "core/log.h"
#include "core/scan_result.h"
#include "core/track_tags.h"
#include "mix/capture.h"
#include "mix/source.h"
#include "player/player.h"
#include "player/viz.h"
#include "../common/waiting.h"
#include "../common/wav_file.h"
#include "../service/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace velmo;
using namespace velmo::player;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmo::testing::eventually;

namespace {

// Every log line of the process, for the checks that only a log line shows.
std::mutex logMu;
std::vector<std::string> logLines;
void keepLog(const std::string& line) {
    std::lock_guard<std::mutex> g(logMu);
    logLines.push_back(line);
}
size_t logCount(const std::string& part) {
    std::lock_guard<std::mutex> g(logMu);
    return static_cast<size_t>(std::count_if(logLines.begin(), logLines.end(),
                                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

std::shared_ptr<const ScanResult> scanOf(int durationMs, int endMs, double lufs = -14, int startMs = 0) {
    auto s = std::make_shared<ScanResult>();
    s->HasLUFS = true;
    s->LUFS = lufs;
    s->DurationMs = durationMs;
    s->EndOffsetMs = endMs;
    s->StartOffsetMs = startMs;
    s->SampleRate = 44100;
    s->Envelope = {1, 1};
    return s;
}

class PlayerTask : public ::testing::Test {
protected:
    PlayerTask() : settings(defaultSettings()), svc(&settings) {
        char tmpl[] = "/tmp/velmo-player-XXXXXX";
        root = mkdtemp(tmpl);
        settings.CrossfadeSec = 0;
        svc.addSignalSink(&rec);
        client = std::make_shared<mix::captureClient>(mix::CaptureOptions{4096, &clock, size_t{64} << 20});
        hooks.saveSettings = [this](const Settings& s) {
            std::lock_guard<std::mutex> g(mu);
            saved.push_back(s.Volume);
        };
        {
            std::lock_guard<std::mutex> g(logMu);
            logLines.clear();
        }
        setLogHook(&keepLog);
    }
    ~PlayerTask() override {
        setLogHook(nullptr);
        cmd.close();
        // Let a ramp or a drain wait that is still running see its time pass.
        for (int i = 0; i < 100 && task.joinable(); ++i) clock.advance(100ms);
        if (task.joinable()) task.join();
        fs::remove_all(root);
    }
    std::string file(const std::string& name, int ms, double freq = 440, int silentMs = 0) {
        const std::string p = root + "/" + name;
        velmo::testing::writeToneWav(p, ms, freq, silentMs);
        return p;
    }
    TrackRef track(const std::string& path, std::shared_ptr<const ScanResult> scan = nullptr) {
        auto t = std::make_shared<TrackInfo>(path);
        t->Scan = std::move(scan);
        return t;
    }
    void start() {
        task = std::thread([this] { runPlayerWith({cmd, evt}, svc, client, hooks, clock); });
    }
    // Sends a command and waits until the task has handled it.
    void send(PlayerCmd c) {
        cmd.send(std::move(c));
        handled();
    }
    // A command kind the player does not know: it takes it and does nothing.
    static constexpr int32_t kNoOp = 1000;
    // Waits until the task has handled every command sent so far: it takes
    // commands one at a time, so once a no-op sent last is gone from the
    // queue, the handlers of all before it have returned.
    void handled() {
        cmd.send({kNoOp, {}});
        EXPECT_TRUE(eventually([&] { return cmd.size() == 0; })) << "the player task takes no commands";
    }
    // Sends a play command and waits until the loop has published its start
    // (or, for a loop that fails to start, until it reported not playing).
    void play(TrackRef cur, TrackRef next = nullptr, bool paused = false, int64_t startMs = 0, bool starts = true) {
        const size_t norms = signals("normDB").size(), states = signals("playingState").size();
        // As the queue does: a stop first (ignored while idle), since a play
        // command that arrives during a loop only ends that loop.
        cmd.send({PlayerCmdStop, {}});
        cmd.send({PlayerCmdPlay, PlayArgs{std::move(cur), std::move(next), paused, startMs}});
        if (starts)
            ASSERT_TRUE(eventually([&] {
                return signals("normDB").size() > norms && (!paused || signals("playingState").size() >= states + 2);
            }));
        else
            ASSERT_TRUE(eventually([&] { return signals("playingState").size() > states; }));
        // The loop reads the clock once before it waits for commands: the
        // clock has not moved since the command, so its ticks fall whole
        // seconds after the present time.
        handled();
        if (!starts) return;
        // The output's first read is not paced; the pacing counts from it.
        auto stream = client->lastStream();
        ASSERT_TRUE(stream);
        EXPECT_TRUE(eventually([&] { return stream->capturedBytes() > 0 || !stream->Running(); }));
    }
    // Waits for the next event of this kind (positions aside); false on time-out.
    bool waitEvent(int32_t type, std::chrono::milliseconds limit = velmo::testing::kPatience) {
        return eventually(
            [&] {
                while (auto e = evt.tryRecv())
                    if (e->Type != PlayerEvtPosition) pending.push_back(e->Type);
                return std::find(pending.begin(), pending.end(), type) != pending.end();
            },
            limit);
    }
    // Advances simulated time until the event comes; false when it never
    // does. Events from the crossfade ramp come from a thread of its own,
    // which advance() does not wait for.
    bool advanceUntil(int32_t type, std::chrono::milliseconds first, std::chrono::milliseconds most) {
        advance(first);
        for (auto t = first; t <= most; t += 100ms) {
            if (waitEvent(type, 300ms)) return true;
            advance(100ms);
        }
        return waitEvent(type);
    }
    // Simulated time in small steps. After each, the paced output has
    // pulled what that much play time takes and the task has run every tick
    // that fell due (unless the test holds the task up on purpose).
    void advance(std::chrono::milliseconds d, bool taskHeld = false) {
        for (auto t = 0ms; t < d; t += 50ms) {
            notePace();
            clock.advance(50ms);
            pulled();
            if (!taskHeld) caughtUp();
        }
    }
    // Where the output's pacing counts from: a stream pulls by the clock
    // from the moment it (re)starts.
    struct Pace {
        std::shared_ptr<mix::captureStream> stream;
        TimePoint since{};
        size_t bytes = 0;
        bool running = false;
    } pace;
    void notePace() {
        auto stream = client->lastStream();
        if (!stream) return;
        const bool running = stream->Running();
        if (stream != pace.stream || (running && !pace.running))
            pace = {stream, clock.now(), stream->capturedBytes(), running};
        pace.running = running;
    }
    void pulled() {
        auto stream = pace.stream;
        if (!stream) return;
        const double secs = std::chrono::duration<double>(clock.now() - pace.since).count();
        // Three chunks of slack: a restarted stream may take its first
        // (unpaced) pull a step late, and pacing then counts from there.
        const size_t due = pace.bytes + static_cast<size_t>(secs * 44100) * 4;
        const size_t want = std::min(pullLimit, due - std::min<size_t>(3 * 4096, due));
        if (stuck) return;
        stuck = !eventually([&] { return !stream->Running() || stream->capturedBytes() >= want; });
        EXPECT_FALSE(stuck) << "the output does not pull";
    }
    // Set once a wait in advance() timed out: the steps after it go on
    // without waiting, so that the test ends with that failure.
    bool stuck = false;
    // Waits until the task has acted on the simulated time so far: its loop
    // parked on a deadline at the present time or later (each tick that
    // fell due has run), or no loop is playing (paused or ended: nothing
    // runs on a tick).
    void caughtUp() {
        const TimePoint now = clock.now();
        if (stuck) return;
        stuck = !eventually([&] { return clock.parkedSince(task.get_id(), now) || !playing(); });
        EXPECT_FALSE(stuck) << "the player task is stuck";
    }
    bool playing() {
        auto states = signals("playingState");
        return !states.empty() && std::get<bool>(states.back().args[0]);
    }
    // Advances in the same steps until cond holds. Past the limit the
    // simulated time stops, and what that time set off (a drain played out,
    // a frame sent by another task) still gets the usual real-time bound to
    // arrive: a busy machine may run those tasks after the last step.
    bool advanceUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        for (auto t = 0ms; !cond(); t += 50ms) {
            if (t >= limit) return eventually(cond);
            advance(50ms);
        }
        return true;
    }
    std::vector<int32_t> events() {
        std::vector<int32_t> out = std::move(pending);
        pending.clear();
        while (auto e = evt.tryRecv())
            if (e->Type != PlayerEvtPosition) out.push_back(e->Type);
        return out;
    }
    std::vector<std::string> names() { return rec.names(); }
    std::vector<velmo::testing::Recorded> signals(const std::string& name) {
        std::lock_guard<std::mutex> g(rec.mu);
        std::vector<velmo::testing::Recorded> out;
        for (auto& r : rec.got)
            if (r.name == name) out.push_back(r);
        return out;
    }
    float activeGain() {
        std::lock_guard<std::mutex> g(svc.mu);
        return svc.activeSource ? svc.activeSource->gain() : -1;
    }

    std::string root;
    Settings settings;
    service::dbusService svc;
    velmo::testing::SignalRecorder rec;
    velmo::testing::ParkingClock clock;
    std::shared_ptr<mix::captureClient> client;
    PlayerHooks hooks;
    std::mutex mu;
    std::vector<double> saved;
    Chan<PlayerCmd> cmd{16};
    Chan<PlayerEvent> evt{64};
    std::thread task;
    std::vector<int32_t> pending;
    size_t pullLimit = SIZE_MAX;  // bytes the output takes before it stops pulling

    // An output that stops pulling after ms of audio yet counts as running,
    // as a stuck server would: the position freezes with no end of data.
    // Call before start().
    void stallAfter(int ms) {
        pullLimit = static_cast<size_t>(ms) * 44100 / 1000 * 4;
        client = std::make_shared<mix::captureClient>(mix::CaptureOptions{4096, &clock, pullLimit});
    }
    // An output that reports holding this much audio, as a server does:
    // its drains complete that long after the play-out. Call before start().
    void useLatency(std::chrono::milliseconds ms) {
        client = std::make_shared<mix::captureClient>(
            mix::CaptureOptions{4096, &clock, pullLimit == SIZE_MAX ? size_t{64} << 20 : pullLimit,
                                std::chrono::microseconds(ms)});
    }
    // Events of this kind that arrived so far and were not taken by events().
    size_t countEvents(int32_t type) {
        while (auto e = evt.tryRecv())
            if (e->Type != PlayerEvtPosition) pending.push_back(e->Type);
        return static_cast<size_t>(std::count(pending.begin(), pending.end(), type));
    }
};

} // namespace

TEST_F(PlayerTask, StartPublishesTheTrackAndNormalises) {
    start();
    play(track(file("01 Intro.wav", 5000), scanOf(5000, 4800, -20, 1499)));
    std::vector<std::string> want = {"position", "playingState", "capabilities", "trackInfo", "capabilities",
                                     "formatInfo", "duration", "capabilities", "lufs", "nextTrackInfo", "bpm",
                                     "silenceInfo", "nextTrackInfo", "normDB"};
    auto got = names();
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want);
    auto info = signals("trackInfo")[0].args;
    EXPECT_EQ(info[0], service::SignalArg(std::string("01 Intro")));
    EXPECT_EQ(info[4], service::SignalArg(std::string("wav")));
    EXPECT_EQ(info[5], service::SignalArg(int32_t{44100}));
    EXPECT_EQ(info[6], service::SignalArg(int32_t{16}));
    EXPECT_EQ(info[7], service::SignalArg(int32_t{5000}));
    EXPECT_EQ(signals("formatInfo")[0].args, (service::SignalArgs{int32_t{1411}, int32_t{2}, int32_t{0}}));
    EXPECT_EQ(signals("silenceInfo")[0].args, (service::SignalArgs{int32_t{1}, int32_t{0}}));
    EXPECT_EQ(signals("normDB")[0].args, (service::SignalArgs{6.0}));
    EXPECT_NEAR(activeGain(), 1.995, 0.001);
    auto stream = client->lastStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->params().volume, 65536u);

    advance(2000ms);
    auto pos = signals("position");
    ASSERT_EQ(pos.size(), 3u) << "the start, then a tick a second";
    // The leading silence (1499 ms) was skipped but for the last second.
    EXPECT_EQ(pos[0].args, (service::SignalArgs{int32_t{499}}));
    EXPECT_NEAR(std::get<int32_t>(pos.back().args[0]), 2499, 250);
}

// A gain tag decides the loudness, from the start and whatever the
// analysis measures later: the track plays as loud as on a play the library
// answers for. Without one, the analysis decides once it arrives.
TEST_F(PlayerTask, AGainTagNormalisesFromTheStartAndOutweighsTheAnalysis) {
    struct Case {
        const char* what;
        std::optional<std::pair<double, double>> gain;  // dB, reference LUFS
        double startDB, afterDB;                         // normDB, target -14, measured -10.8
    };
    const Case cases[] = {
        {"ReplayGain -2 dB", std::pair{-2.0, -18.0}, 2.0, 2.0},
        {"R128 -2 dB", std::pair{-2.0, -23.0}, 7.0, 7.0},
        {"no gain tag", std::nullopt, 0.0, -3.2},
    };
    start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackRef t = track(file("t" + std::to_string(n++) + ".wav", 5000));
        if (c.gain) {
            auto tags = std::make_shared<TrackTags>();
            tags->HasGain = true;
            tags->ReplayGainDB = c.gain->first;
            tags->GainReferenceLUFS = c.gain->second;
            t->Tags = tags;
        }
        const size_t norms = signals("normDB").size(), lufs = signals("lufs").size();
        play(t);
        ASSERT_GT(signals("normDB").size(), norms);
        EXPECT_NEAR(std::get<double>(signals("normDB").back().args[0]), c.startDB, 1e-9);
        EXPECT_NEAR(activeGain(), std::pow(10.0, c.startDB / 20), 1e-4);
        if (c.gain) {
            ASSERT_GT(signals("lufs").size(), lufs);
            EXPECT_NEAR(std::get<double>(signals("lufs").back().args[0]), -14 - c.startDB, 1e-9) << "told at the start";
        }
        const size_t normsBefore = signals("normDB").size();
        send({PlayerCmdScanResult, PlayerPayload(scanOf(5000, 4900, -10.8))});
        ASSERT_GT(signals("normDB").size(), normsBefore);
        EXPECT_NEAR(std::get<double>(signals("normDB").back().args[0]), c.afterDB, 1e-9);
        EXPECT_NEAR(std::get<double>(signals("lufs").back().args[0]), -14 - c.afterDB, 1e-9);
        EXPECT_NEAR(activeGain(), std::pow(10.0, c.afterDB / 20), 1e-4);
    }
}

TEST_F(PlayerTask, TargetZeroDoesNotNormalise) {
    settings.TargetLUFS = 0;
    start();
    play(track(file("a.wav", 3000), scanOf(3000, 2900, -30)));
    EXPECT_EQ(signals("normDB")[0].args, (service::SignalArgs{0.0}));
    EXPECT_FLOAT_EQ(activeGain(), 1.0f);
}

TEST_F(PlayerTask, StartPausedWaitsForResume) {
    start();
    play(track(file("a.wav", 6000)), nullptr, true);
    auto playing = signals("playingState");
    ASSERT_EQ(playing.size(), 2u);
    EXPECT_EQ(playing[0].args[0], service::SignalArg(true));
    EXPECT_EQ(playing[1].args[0], service::SignalArg(false));
    const size_t positions = signals("position").size();
    advance(3000ms);
    EXPECT_EQ(signals("position").size(), positions) << "no position reports while paused";
    // Not one buffer sounded: the stream was never uncorked.
    auto stream = client->lastStream();
    EXPECT_TRUE(stream->corked());
    EXPECT_EQ(stream->capturedBytes(), 0u);
    send({PlayerCmdPause, {}});  // already paused: nothing more
    EXPECT_EQ(signals("playingState").size(), 2u);
    send({PlayerCmdResume, {}});
    ASSERT_TRUE(eventually([&] { return signals("playingState").size() == 3; }));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(true));
    EXPECT_FALSE(stream->corked());
    // Its first pull, at the present time, starts the output's pacing.
    EXPECT_TRUE(eventually([&] { return stream->capturedBytes() > 0; }));
    advance(1000ms);
    EXPECT_GT(signals("position").size(), positions);
    EXPECT_GT(stream->capturedBytes(), 0u);
}

TEST_F(PlayerTask, SeekSetNextBoostAndVolume) {
    start();
    const std::string next = file("Next Song.wav", 2000);
    play(track(file("a.wav", 8000), scanOf(8000, 7900)), track(next));
    EXPECT_EQ(std::get<std::string>(signals("nextTrackInfo").back().args[0]), "Next Song");

    send({PlayerCmdSeek, int64_t{5000}});
    EXPECT_EQ(signals("position").back().args, (service::SignalArgs{int32_t{5000}}));
    // What the output held from the old place is dropped: the seek is heard now.
    EXPECT_EQ(client->lastStream()->flushes(), 1);

    send({PlayerCmdSetNext, PlayerPayload(TrackRef())});
    EXPECT_EQ(signals("nextTrackInfo").back().args,
              (service::SignalArgs{std::string(), std::string(), std::string(), std::string()}));

    const float before = activeGain();
    send({PlayerCmdSpeedBoost, 6.0});
    EXPECT_NEAR(activeGain() / before, 1.995, 0.001);

    send({PlayerCmdVolume, 0.5});
    auto stream = client->lastStream();
    EXPECT_EQ(stream->volumes(), (mix::ChannelVolumes{32768, 32768}));
    // The change comes back as a notification, which updates the settings.
    stream->externalVolumeChange({49152, 49152});
    // Settings and the saved copy are updated before the signal goes out.
    ASSERT_TRUE(eventually([&] {
        auto v = signals("volume");
        return !v.empty() && v.back().args == service::SignalArgs{0.75};
    }));
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_DOUBLE_EQ(settings.Volume, 0.75);
    }
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(saved.empty());
    EXPECT_DOUBLE_EQ(saved.back(), 0.75);
}

TEST_F(PlayerTask, LeadingSilenceIsSkipped) {
    settings.SkipSilence = true;
    start();
    play(track(file("a.wav", 9000, 440, 4500), scanOf(9000, 8900, -14, 4500)));
    EXPECT_EQ(signals("position")[0].args, (service::SignalArgs{int32_t{3500}}));
    // A new analysis arriving later skips too, when the track is still early.
    auto t = track(file("b.wav", 9000, 440, 4500));
    play(t);
    send({PlayerCmdScanResult, PlayerPayload(std::shared_ptr<const ScanResult>(scanOf(9000, 8900, -14, 4500)))});
    EXPECT_EQ(signals("position").back().args, (service::SignalArgs{int32_t{3500}}));
}

struct EndCase {
    const char* name;
    int fileMs;
    int endMs;       // EndOffsetMs of the analysis; -1: no analysis
    int durationMs;  // DurationMs of the analysis
    int crossfade;
    int advanceMs;
    bool finished;
};

TEST_F(PlayerTask, EndOfTrackDecisions) {
    const std::vector<EndCase> cases = {
        {"hard cut at the trailing silence", 6000, 2500, 6000, 0, 3200, true},
        {"no cut before the trailing silence", 6000, 3500, 6000, 0, 2600, false},
        // The data goes on past the analysed duration: the end is when that
        // duration has been heard, never before.
        {"natural end without an end offset", 10000, 0, 4000, 0, 5200, true},
        {"no natural end before the duration", 10000, 0, 4000, 0, 3200, false},
        {"no natural end 1.6 s early", 10000, 0, 4600, 0, 3200, false},
        {"no analysis: the stream's end", 2000, -1, 0, 0, 2600, true},
        {"crossfade too long for the track: plays on", 8000, 4000, 8000, 5, 3500, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.SkipSilence = true;
        settings.CrossfadeSec = c.crossfade;
        auto scan = c.endMs < 0 ? nullptr : scanOf(c.durationMs, c.endMs);
        play(track(file("t.wav", c.fileMs), scan), track(file("n.wav", 3000)));
        events();
        advance(std::chrono::milliseconds(c.advanceMs));
        if (c.finished) {
            EXPECT_TRUE(waitEvent(PlayerEvtFinished));
            EXPECT_EQ(events(), std::vector<int32_t>{PlayerEvtFinished});
        } else {
            // advance() waited for every tick up to now: none decided to end.
            EXPECT_TRUE(events().empty());
        }
        const size_t states = signals("playingState").size();
        send({PlayerCmdStop, {}});
        // A loop that ended by itself has nothing to stop.
        if (!c.finished) {
            EXPECT_GT(signals("playingState").size(), states);
        }
        events();
    }
}

TEST_F(PlayerTask, CrossfadeHandsOverToTheNextTrack) {
    settings.CrossfadeSec = 1;
    start();
    auto a = track(file("a.wav", 4000, 440), scanOf(4000, 3500));
    auto b = track(file("b.wav", 4000, 880), scanOf(4000, 4000));
    play(a, b);
    EXPECT_EQ(signals("crossfadeState").size(), 0u);
    // The trigger is at 2500 ms; the first tick at or past it fires.
    ASSERT_TRUE(advanceUntil(PlayerEvtNeedNext, 3000ms, 3400ms));
    EXPECT_EQ(events(), std::vector<int32_t>{PlayerEvtNeedNext});
    auto xf = signals("crossfadeState");
    ASSERT_EQ(xf.size(), 1u);
    EXPECT_EQ(xf[0].args, (service::SignalArgs{std::string("1s XFADE"), true}));
    ASSERT_TRUE(advanceUntil(PlayerEvtNextStarted, 1200ms, 2000ms));
    EXPECT_EQ(events(), std::vector<int32_t>{PlayerEvtNextStarted});
    EXPECT_EQ(signals("crossfadeState").back().args, (service::SignalArgs{std::string("1s XFADE"), false}));
    EXPECT_EQ(std::get<std::string>(signals("trackInfo").back().args[0]), "b");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_EQ(svc.pipe->sourceCount(), 1u);
    }
    // The next track is unknown now: no second crossfade, the end comes by the stale/stream checks.
    advance(7500ms);
    ASSERT_TRUE(waitEvent(PlayerEvtFinished));
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0], PlayerEvtFinished);
}

TEST_F(PlayerTask, FailuresEndTheLoopWithoutAnEvent) {
    start();
    play(track(root + "/missing.wav"), nullptr, false, 0, false);
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(false));
    client->failNextStream("Connection terminated");
    play(track(file("a.wav", 2000)), nullptr, false, 0, false);
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(false));
    EXPECT_TRUE(events().empty());
    // The player is still there for the next track.
    play(track(file("b.wav", 3000)));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(true));
}

TEST_F(PlayerTask, StreamKilledEarlyStopsWithoutAdvancing) {
    start();
    play(track(file("a.wav", 20000), scanOf(20000, 19000)));
    advance(1000ms);
    const size_t states = signals("playingState").size();
    client->lastStream()->kill();
    advance(300ms);
    ASSERT_TRUE(eventually([&] { return signals("playingState").size() > states; }));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(false));
    EXPECT_TRUE(events().empty());
}

TEST(Viz, DelayScalingAndPeakHold) {
    VizState st(3);
    mix::VizFrame f;
    f.HasBands = true;
    f.Bands.fill(0.25);
    f.Bands[5] = 1.0;
    f.VuL = 1;
    f.VuR = 0.5;
    dsp::Bands noRef{};
    for (int i = 0; i < 3; ++i) {
        VizOut o = st.push(f, noRef);
        EXPECT_TRUE(o.bands.empty()) << "the first frames are blank";
        EXPECT_EQ(o.L, 0);
    }
    VizOut o = st.push(f, noRef);
    ASSERT_EQ(o.bands.size(), 32u);
    EXPECT_DOUBLE_EQ(o.bands[5], 1.0);  // scaled by the frame's own maximum
    EXPECT_NEAR(o.bands[0], std::pow(0.25, 0.33), 1e-12);
    EXPECT_DOUBLE_EQ(o.L, 1.0);
    EXPECT_NEAR(o.R, dsp::rmsToDisplay(0.5), 1e-12);
    dsp::Bands ref;
    ref.fill(0.5);
    o = st.push(f, ref);
    EXPECT_DOUBLE_EQ(o.bands[5], 1.0);  // clamped
    EXPECT_NEAR(o.bands[0], std::pow(0.5, 0.33), 1e-12);
    // Peak hold decays by 0.995 a frame once the level drops.
    mix::VizFrame quiet;
    double peak = 0;
    for (int i = 0; i < 3; ++i) st.push(quiet, ref);  // the loud frames still in the ring
    for (int i = 0; i < 138; ++i) peak = st.push(quiet, ref).peakL;
    EXPECT_NEAR(peak, std::pow(0.995, 138), 1e-9);
}

TEST(TrackText, TitleAndCodecFromThePath) {
    struct Case {
        const char* path;
        const char* tagTitle;  // null: no tags
        const char* title;
        const char* codec;
    };
    const std::vector<Case> cases = {
        {"/music/01 Intro.flac", nullptr, "01 Intro", "flac"},
        // The search for "." does not stop at the last "/".
        {"/music/a.b/track", nullptr, "track", "b/track"},
        {"/music/Loud.MP3", nullptr, "Loud", "MP3"},
        {"/music/.flac", nullptr, "", "flac"},
        {"/music/plain", nullptr, "plain", ""},
        {"/music/x.ogg", "Tagged Title", "Tagged Title", "ogg"},
        {"/music/y.ogg", "", "y", "ogg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TrackInfo t(c.path);
        if (c.tagTitle) {
            auto tags = std::make_shared<TrackTags>();
            tags->Title = c.tagTitle;
            t.Tags = std::shared_ptr<const TrackTags>(tags);
        }
        EXPECT_EQ(displayTitle(t), c.title);
        EXPECT_EQ(codecText(c.path), c.codec);
    }
}

TEST_F(PlayerTask, TrackSignalsRoundSilenceToWholeSeconds) {
    struct Case {
        const char* name;
        int startMs, endMs;  // analysis offsets; startMs < 0: no analysis
        int lead, trail;
        double bpm, lufs;
    };
    const std::vector<Case> cases = {
        {"1499 rounds down, 2000 ms of tail up", 1499, 178000, 1, 2, 120, -14},
        {"1500 rounds up", 1500, 178000, 2, 2, 120, -14},
        {"no end offset: no trailing silence", 1499, 0, 1, 0, 120, -14},
        {"no analysis: all zero", -1, 0, 0, 0, 0, 0},
    };
    // 180 s at 8 kHz: the reader's duration, which the trailing figure uses.
    const std::string path = root + "/long.wav";
    velmo::testing::writeToneWav(path, 180000, 440, 0, 8000, 8000);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const ScanResult> scan;
        if (c.startMs >= 0) {
            auto s = std::make_shared<ScanResult>(*scanOf(180000, c.endMs, -14, c.startMs));
            s->BPM = 120;
            scan = s;
        }
        play(track(path, scan));
        EXPECT_EQ(signals("silenceInfo").back().args, (service::SignalArgs{int32_t(c.lead), int32_t(c.trail)}));
        EXPECT_EQ(signals("bpm").back().args, (service::SignalArgs{c.bpm}));
        EXPECT_EQ(signals("lufs").back().args, (service::SignalArgs{c.lufs}));
        EXPECT_EQ(std::get<int32_t>(signals("duration").back().args[0]), 180000);
    }
}

// The position stops moving while the output still counts as running.
TEST_F(PlayerTask, StuckPositionNearTheEndFinishes) {
    struct Case {
        const char* name;
        int endMs, durationMs;  // durationMs 0: no analysis
        bool finished;
    };
    const std::vector<Case> cases = {
        {"within 3 s of the audible end", 6000, 10000, true},
        {"within 3 s of the duration when the end is unknown", 0, 6000, true},
        {"more than 3 s before the end", 8000, 10000, false},
        {"no analysis: no end to compare with", 0, 0, false},
    };
    settings.SkipSilence = false;
    stallAfter(4000);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t staleLogs = logCount("player: track finished (stale position at ");
        play(track(file("t.wav", 10000), c.durationMs ? scanOf(c.durationMs, c.endMs) : nullptr));
        events();
        // Frozen from about 4 s on: by the tick at 6 s at most three equal readings.
        advance(6500ms);
        EXPECT_EQ(countEvents(PlayerEvtFinished), 0u);
        advance(2500ms);
        if (c.finished) {
            // The fourth equal reading comes at 7 or 8 s.
            ASSERT_TRUE(advanceUntil([&] { return countEvents(PlayerEvtFinished) > 0; }, 1000ms));
            EXPECT_EQ(logCount("player: track finished (stale position at "), staleLogs + 1);
            ASSERT_TRUE(eventually([&] {
                return std::get<bool>(signals("playingState").back().args[0]) == false;
            })) << "the loop ends";
        } else {
            EXPECT_EQ(countEvents(PlayerEvtFinished), 0u);
            EXPECT_EQ(std::get<bool>(signals("playingState").back().args[0]), true);
        }
        EXPECT_EQ(countEvents(PlayerEvtFinished), c.finished ? 1u : 0u);
        events();
    }
}

// The data runs out at 4.5 s; the output still holds 300 ms, and the
// end-of-data watcher reports once the output says that it played them. The
// loop keeps running until the queue answers.
TEST_F(PlayerTask, EndOfDataReportsOnceTheOutputDrained) {
    struct Case {
        const char* name;
        int scanMs;  // analysed duration and end
    };
    const std::vector<Case> cases = {
        // 3.5 s short of the end: neither the stale nor the stream check fires.
        {"analysis longer than the data", 8000},
        // The frozen position after the end would read as stale.
        {"analysis matching the data", 4500},
    };
    settings.SkipSilence = false;  // no cut at the analysed end
    useLatency(300ms);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t drains = logCount("player: track finished (EOF drain complete)");
        play(track(file("t.wav", 4500), scanOf(c.scanMs, c.scanMs)));
        events();
        auto stream = client->lastStream();
        // The output ends when it reads past the data.
        ASSERT_TRUE(advanceUntil([&] { return !stream->Running(); }, 5000ms));
        ASSERT_TRUE(eventually([&] { return stream->drainsAsked() == 1; }));
        EXPECT_EQ(logCount("player: EOF \u2014 waiting for PA buffer to drain"), drains + 1);
        // The last chunk was pulled at most a step before the end was seen
        // and plays for 93 ms; then the 300 ms held. (The exact moment is
        // the capture output's test.)
        advance(250ms);
        EXPECT_EQ(countEvents(PlayerEvtFinished), 0u) << "not before the output played what it held";
        advance(300ms);
        ASSERT_TRUE(eventually([&] { return countEvents(PlayerEvtFinished) > 0; }));
        EXPECT_EQ(stream->drainsPlayed(), 1);
        EXPECT_EQ(logCount("player: track finished (EOF drain complete)"), drains + 1);
        advance(3000ms);
        EXPECT_EQ(countEvents(PlayerEvtFinished), 1u) << "one report per track";
        EXPECT_EQ(std::get<bool>(signals("playingState").back().args[0]), true) << "the loop waits for the queue";
        const size_t states = signals("playingState").size();
        cmd.send({PlayerCmdStop, {}});
        ASSERT_TRUE(eventually([&] { return signals("playingState").size() > states; }));
        events();
    }
}

// Every millisecond of a track is heard when it ends without a crossfade:
// analysed or not, the output plays out what it holds before the end is
// reported (and the stream closes).
TEST_F(PlayerTask, TrackEndingsAreHeardWhole) {
    struct Case {
        const char* name;
        std::shared_ptr<const ScanResult> scan;
    };
    const std::vector<Case> cases = {
        {"no analysis", nullptr},
        {"analysis without an end offset", scanOf(3000, 0)},
        {"analysed end at the last sample", scanOf(3000, 3000)},
    };
    settings.SkipSilence = false;
    useLatency(500ms);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(track(file("t.wav", 3000), c.scan));
        events();
        auto stream = client->lastStream();
        ASSERT_TRUE(advanceUntil([&] { return !stream->Running(); }, 4000ms));
        EXPECT_GE(stream->capturedBytes(), size_t{3000} * 44100 / 1000 * 4) << "the mixer delivered every frame";
        advance(450ms);
        EXPECT_EQ(countEvents(PlayerEvtFinished), 0u) << "reported before the held half second was heard";
        advance(300ms);
        ASSERT_TRUE(eventually([&] { return countEvents(PlayerEvtFinished) > 0; }));
        EXPECT_EQ(stream->drainsPlayed(), 1);
        EXPECT_EQ(countEvents(PlayerEvtFinished), 1u);
        send({PlayerCmdStop, {}});
        events();
    }
}

// The hard cut at the trailing silence compares what is heard: the read
// position minus what the output holds. (Without anything held the tick at
// 3 s cuts: EndOfTrackDecisions.)
TEST_F(PlayerTask, HardCutComparesTheHeardPosition) {
    settings.SkipSilence = true;
    useLatency(500ms);
    start();
    play(track(file("t.wav", 6000), scanOf(6000, 2700)));
    events();
    advance(3200ms);
    EXPECT_EQ(countEvents(PlayerEvtFinished), 0u) << "read past 2.7 s at the tick at 3 s, but 2.5 s heard";
    advance(1000ms);
    ASSERT_TRUE(waitEvent(PlayerEvtFinished));
    std::lock_guard<std::mutex> g(logMu);
    auto it = std::find_if(logLines.begin(), logLines.end(),
                           [](const std::string& l) { return l.find("player: silence skip hard cut at ") != l.npos; });
    ASSERT_NE(it, logLines.end());
    const int at = std::stoi(it->substr(it->find(" at ") + 4));
    EXPECT_GE(at, 2700);
    EXPECT_LT(at, 3700);
}

TEST_F(PlayerTask, UnreadableNextTrackAtTheTriggerPlaysOn) {
    settings.CrossfadeSec = 1;
    // Frozen at 3.6 s, 400 ms before the end: the stale check would end the
    // track by 7 s if it still ran after the trigger.
    stallAfter(3600);
    start();
    play(track(file("a.wav", 6000), scanOf(6000, 4000)), track(root + "/gone.flac"));
    advance(4000ms);
    // The trigger is the first tick at 3 s or later.
    ASSERT_TRUE(advanceUntil([&] { return countEvents(PlayerEvtNeedNext) > 0; }, 1000ms));
    EXPECT_EQ(logCount("player: open next: "), 1u);
    auto xf = signals("crossfadeState");
    ASSERT_EQ(xf.size(), 1u);
    EXPECT_EQ(xf[0].args, (service::SignalArgs{std::string("1s XFADE"), true}));
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_EQ(svc.pipe->sourceCount(), 1u) << "no incoming source, no ramp";
    }
    advance(4500ms);
    EXPECT_EQ(countEvents(PlayerEvtNeedNext), 1u) << "the trigger fires once per track";
    EXPECT_EQ(countEvents(PlayerEvtNextStarted), 0u);
    EXPECT_EQ(countEvents(PlayerEvtFinished), 0u);
    EXPECT_EQ(logCount("stale position"), 0u);
    EXPECT_EQ(signals("crossfadeState").size(), 1u);
    EXPECT_EQ(std::get<bool>(signals("playingState").back().args[0]), true);
}

TEST_F(PlayerTask, ResumeAfterTheServerEndedAPausedStream) {
    start();
    play(track(file("a.wav", 20000), scanOf(20000, 19000)));
    advance(1000ms);
    send({PlayerCmdPause, {}});
    client->lastStream()->kill();
    advance(500ms);  // paused: the stream watcher keeps waiting
    const size_t states = signals("playingState").size();
    send({PlayerCmdResume, {}});
    ASSERT_TRUE(eventually([&] { return signals("playingState").size() > states; }));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(false));
    EXPECT_EQ(logCount("player: resume: "), 1u);
    EXPECT_TRUE(events().empty()) << "the queue stays on the track";
    play(track(file("b.wav", 3000)));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(true));
}

TEST_F(PlayerTask, TicksMissedWhileHeldUpAreDropped) {
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, released = false;
        void release() {
            std::lock_guard<std::mutex> g(mu);
            released = true;
            cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    // Saving the settings after a volume change runs on the player task: a
    // slow disk holds the whole loop up.
    hooks.saveSettings = [hold](const Settings&) {
        std::unique_lock<std::mutex> l(hold->mu);
        hold->held = true;
        hold->cv.notify_all();
        hold->cv.wait(l, [&] { return hold->released; });
    };
    struct ReleaseOnExit {
        std::shared_ptr<Hold> h;
        ~ReleaseOnExit() { h->release(); }
    } guard{hold};
    settings.SkipSilence = false;  // no cut at the analysed end
    start();
    // Past the audible end early on: a burst of equal readings would look stale.
    play(track(file("a.wav", 20000), scanOf(20000, 7000)));
    advance(5000ms);
    client->lastStream()->externalVolumeChange({30000, 30000});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(hold->mu);
        return hold->held;
    }));
    const size_t positions = signals("position").size();
    advance(4000ms, /*taskHeld=*/true);
    EXPECT_EQ(signals("position").size(), positions);
    hold->release();
    ASSERT_TRUE(eventually([&] { return signals("position").size() > positions; }));
    caughtUp();
    EXPECT_EQ(signals("position").size(), positions + 1) << "one catch-up tick";
    EXPECT_EQ(countEvents(PlayerEvtFinished), 0u);
    advance(1000ms);
    // Then one a second again, in the old phase.
    EXPECT_EQ(signals("position").size(), positions + 2);
}

TEST_F(PlayerTask, FullScaleKiloHertzLightsItsBandFully) {
    start();
    const std::string path = root + "/k.wav";
    velmo::testing::writeToneWav(path, 3000, 1000, 0, 32767);
    play(track(path));
    advance(1500ms);
    const size_t delay = 88200 / 4096;  // half a second of buffer, in frames
    // The mixer drops a frame that finds the last one unread: a busy machine
    // may need a little more play time (the tone lasts 3 s).
    ASSERT_TRUE(advanceUntil([&] { return signals("vizFrame").size() > delay + 5; }, 1000ms));
    auto frames = signals("vizFrame");
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& bands = std::get<std::vector<double>>(frames[i].args[0]);
        if (i < delay) {
            EXPECT_TRUE(bands.empty());
            EXPECT_EQ(std::get<double>(frames[i].args[1]), 0.0);
            continue;
        }
        ASSERT_EQ(bands.size(), 32u);
        // 1 kHz lies in band 16 (848 to 1023 Hz).
        EXPECT_DOUBLE_EQ(bands[16], 1.0);
        for (size_t j = 0; j < bands.size(); ++j) {
            if (j == 16) continue;
            EXPECT_LT(bands[j], 1.0) << j;
        }
        EXPECT_GT(std::get<double>(frames[i].args[1]), 0.9);  // left meter
    }
}

namespace {

// Descriptors of this process open on a path.
int openCount(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec) == path && !lec) ++n;
    }
    return n;
}

} // namespace

// A track that takes over in a crossfade plays at its own loudness from the
// hand-over on: factor 1 without one, never the outgoing track's factor.
TEST_F(PlayerTask, NoLoudnessLeaksAcrossACrossfade) {
    struct Case {
        const char* name;
        std::shared_ptr<const ScanResult> incoming;
        float gain;  // target -14 LUFS
    };
    auto noLUFS = std::make_shared<ScanResult>(*scanOf(4000, 4000));
    noLUFS->HasLUFS = false;
    const std::vector<Case> cases = {
        {"incoming without an analysis", nullptr, 1.0f},
        {"incoming analysis without loudness", noLUFS, 1.0f},
        {"incoming at -8 LUFS", scanOf(4000, 4000, -8), 0.501f},
    };
    settings.CrossfadeSec = 1;
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(track(file("a.wav", 4000, 440), scanOf(4000, 3500, -20)), track(file("b.wav", 4000, 880), c.incoming));
        events();
        EXPECT_NEAR(activeGain(), 1.995, 0.001);
        ASSERT_TRUE(advanceUntil(PlayerEvtNeedNext, 3000ms, 3400ms));
        ASSERT_TRUE(advanceUntil(PlayerEvtNextStarted, 1200ms, 2000ms));
        EXPECT_NEAR(activeGain(), c.gain, 0.001);
        // The queue then sends the analysis it has: without loudness, factor 1 stays.
        if (c.incoming) send({PlayerCmdScanResult, PlayerPayload(c.incoming)});
        EXPECT_NEAR(activeGain(), c.gain, 0.001);
        send({PlayerCmdStop, {}});
        events();
    }
}

// Under repeat one the queue names the playing entry itself as the next
// track: it plays again from a reader of its own, with its own analysis,
// and the reader that played it closes its file.
TEST_F(PlayerTask, NextTrackMayBeTheOnePlaying) {
    settings.CrossfadeSec = 1;
    start();
    auto a = track(file("a.wav", 4000, 440), scanOf(4000, 3500, -20));
    play(a);
    send({PlayerCmdSetNext, PlayerPayload(a)});
    EXPECT_EQ(std::get<std::string>(signals("nextTrackInfo").back().args[0]), "a");
    EXPECT_EQ(openCount(a->Path), 1);
    ASSERT_TRUE(advanceUntil(PlayerEvtNeedNext, 3000ms, 3400ms));
    EXPECT_EQ(openCount(a->Path), 2) << "a second reader for the second play";
    ASSERT_TRUE(advanceUntil(PlayerEvtNextStarted, 1200ms, 2000ms));
    // The event goes out first; the track's signals follow it.
    ASSERT_TRUE(eventually([&] { return signals("trackInfo").size() >= 2; })) << "the second play is announced";
    auto infos = signals("trackInfo");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(std::get<std::string>(infos[1].args[0]), "a");
    EXPECT_TRUE(eventually([&] { return std::get<int32_t>(signals("position").back().args[0]) < 1500; }))
        << "from its start again";
    EXPECT_NEAR(activeGain(), 1.995, 0.001) << "its own normalisation";
    EXPECT_TRUE(eventually([&] { return openCount(a->Path) == 1; })) << "the first reader's file closed";
}

// Settings are read when a decision is made, also after a pause.
TEST_F(PlayerTask, SettingsAreReadWhenTheDecisionIsMade) {
    auto set = [&](auto&& change) {
        std::lock_guard<std::mutex> g(svc.mu);
        change(settings);
    };
    settings.SkipSilence = false;
    settings.CrossfadeSec = 0;
    start();
    {
        SCOPED_TRACE("crossfade length set after the start");
        play(track(file("a.wav", 6000), scanOf(6000, 3500)), track(file("b.wav", 3000)));
        events();
        set([](Settings& s) { s.CrossfadeSec = 1; });
        ASSERT_TRUE(advanceUntil(PlayerEvtNeedNext, 2500ms, 3400ms));
        EXPECT_EQ(signals("crossfadeState").back().args, (service::SignalArgs{std::string("1s XFADE"), true}));
        send({PlayerCmdStop, {}});
        set([](Settings& s) { s.CrossfadeSec = 0; });
        events();
    }
    {
        SCOPED_TRACE("silence skip switched on while paused");
        play(track(file("a.wav", 6000), scanOf(6000, 2500)));
        events();
        advance(1000ms);
        send({PlayerCmdPause, {}});
        set([](Settings& s) { s.SkipSilence = true; });
        advance(2000ms);
        send({PlayerCmdResume, {}});
        ASSERT_TRUE(advanceUntil([&] { return countEvents(PlayerEvtFinished) > 0; }, 2500ms));
        EXPECT_EQ(logCount("player: silence skip hard cut at "), 1u);
        send({PlayerCmdStop, {}});
        events();
    }
    {
        SCOPED_TRACE("loudness target changed before the analysis arrives");
        play(track(file("a.wav", 6000)));
        set([](Settings& s) { s.TargetLUFS = -20; });
        send({PlayerCmdScanResult, PlayerPayload(scanOf(6000, 5900, -26))});
        EXPECT_EQ(signals("normDB").back().args, (service::SignalArgs{6.0}));
        EXPECT_NEAR(activeGain(), 1.995, 0.001);
        send({PlayerCmdStop, {}});
    }
}

// A track's file closes when the track is done with: nothing the player
// opened stays open once the loop has ended.
TEST_F(PlayerTask, FilesCloseWhenTheirTrackIsDone) {
    settings.CrossfadeSec = 5;
    settings.SkipSilence = false;
    start();
    {
        SCOPED_TRACE("stopped");
        auto a = track(file("a.wav", 8000));
        play(a);
        EXPECT_EQ(openCount(a->Path), 1);
        send({PlayerCmdStop, {}});
        EXPECT_EQ(openCount(a->Path), 0);
    }
    {
        SCOPED_TRACE("ended, then the queue's stop");
        auto a = track(file("e.wav", 2000), scanOf(2000, 2000));
        play(a);
        ASSERT_TRUE(advanceUntil([&] { return countEvents(PlayerEvtFinished) > 0; }, 4000ms));
        send({PlayerCmdStop, {}});
        EXPECT_EQ(openCount(a->Path), 0);
        events();
    }
    {
        SCOPED_TRACE("stopped during a crossfade");
        auto a = track(file("x.wav", 9000), scanOf(9000, 8000));
        auto b = track(file("y.wav", 9000));
        play(a, b);
        ASSERT_TRUE(advanceUntil(PlayerEvtNeedNext, 3000ms, 4400ms));
        EXPECT_EQ(openCount(b->Path), 1);
        // The ramp has seconds to go: the stop neither waits for it nor
        // leaves either file open.
        send({PlayerCmdStop, {}});
        EXPECT_EQ(openCount(a->Path), 0);
        EXPECT_EQ(openCount(b->Path), 0);
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_EQ(svc.pipe->sourceCount(), 0u);
        EXPECT_EQ(svc.activeSource, nullptr);
    }
}
