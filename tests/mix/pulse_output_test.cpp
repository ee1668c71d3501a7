// The output against a real PulseAudio server: what the chain plays is
// recorded from the null sink's monitor and measured.
#include "core/error.h"
#include "mix/crossfade.h"
#include "mix/output.h"
#include "mix/pulse/pulse_output.h"
#include "mem_reader.h"
#include "pulse_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;
using namespace mixtest;
using velmo::testing::eventually;
using velmo::testing::kPatience;

PulseServer* gServer = nullptr;

class PulseEnv : public ::testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<PulseServer>();
        ASSERT_TRUE(server_->start()) << "pulseaudio did not come up; log in " << server_->dir();
        gServer = server_.get();
    }
    void TearDown() override {
        gServer = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<PulseServer> server_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PulseEnv);

std::shared_ptr<pulse::pulseClient> connectClient() { return pulse::pulseClient::connect("velmo", gServer->address()); }

// One track through source, mixer and a real stream.
struct Playback {
    std::shared_ptr<pipeline> pipe;
    std::shared_ptr<eofReader> eof;
    std::shared_ptr<VolumeChan> volumes = std::make_shared<VolumeChan>(1);
    std::shared_ptr<outputStream> stream;

    Playback(pulse::pulseClient& c, int rate, std::vector<SourceRef> sources, double volume = 1.0) {
        pipe = std::make_shared<pipeline>(rate);
        for (auto& s : sources) pipe->add(s);
        eof = std::make_shared<eofReader>(pipe);
        stream = newStream(c, eof, rate, volume, volumes);
    }
    bool waitEof() {
        return eventually([&] { return eof->eofCh().closed(); });
    }
};

SourceRef toneSource(double freq, double amp, int rate, double seconds) {
    return std::make_shared<source>(sineReader(freq, amp, rate, seconds), rate);
}

// The block of `pactl list sink-inputs` for one sink input.
std::string sinkInputBlock(uint32_t index) {
    const std::string all = gServer->pactl("list sink-inputs");
    const std::string head = "Sink Input #" + std::to_string(index) + "\n";
    const size_t at = all.find(head);
    if (at == std::string::npos) return "";
    const size_t next = all.find("Sink Input #", at + head.size());
    return all.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

TEST(PulseOutput, NoServerIsAClearError) {
    try {
        pulse::pulseClient::connect("velmo", "unix:" + gServer->dir() + "/no-such.sock");
        FAIL() << "connected to nothing";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Connection refused");
    }
}

TEST(PulseOutput, StreamPropertiesAndInitialVolume) {
    auto client = connectClient();
    struct Case {
        double volume;
        std::string shown;
    };
    for (const Case& c : {Case{0.75, "front-left: 49152"}, Case{1.5, "front-left: 98304"}, Case{-1, "front-left: 0 "}}) {
        Playback p(*client, 44100, {toneSource(440, 0.1, 44100, 5)}, c.volume);
        const std::string b = sinkInputBlock(p.stream->SinkInputIndex());
        ASSERT_FALSE(b.empty()) << gServer->pactl("list sink-inputs");
        EXPECT_NE(b.find("application.name = \"velmo\""), std::string::npos) << b;
        EXPECT_NE(b.find("media.role = \"x-maemo\""), std::string::npos) << b;
        EXPECT_NE(b.find(": s16le 2ch 44100Hz"), std::string::npos) << b;
        EXPECT_NE(b.find("Channel Map: front-left,front-right"), std::string::npos) << b;
        EXPECT_NE(b.find("Corked: yes"), std::string::npos) << b;
        EXPECT_NE(b.find(c.shown), std::string::npos) << b;
        EXPECT_FALSE(p.stream->Running());
        EXPECT_GT(p.stream->TargetLengthBytes(), 0u);

        p.stream->Start();
        EXPECT_TRUE(p.stream->Running());
        EXPECT_NE(sinkInputBlock(p.stream->SinkInputIndex()).find("Corked: no"), std::string::npos);
        p.stream->Pause();
        EXPECT_FALSE(p.stream->Running());
        EXPECT_NE(sinkInputBlock(p.stream->SinkInputIndex()).find("Corked: yes"), std::string::npos);
        const uint32_t idx = p.stream->SinkInputIndex();
        p.stream->Close();
        EXPECT_FALSE(p.stream->Running());
        EXPECT_EQ(sinkInputBlock(idx), "");
    }
}

struct LevelCase {
    std::string name;
    double freq, amp, gainDB;
    std::vector<dsp::Band> eq;
    double expectGain;  // recorded amplitude / generated amplitude
};

class PulseLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PulseLevel, RecordedToneMatches) {
    const LevelCase& c = GetParam();
    auto client = connectClient();
    auto src = toneSource(c.freq, c.amp, 48000, 1.2);
    src->setGain(static_cast<float>(std::pow(10.0, c.gainDB / 20)));
    Playback p(*client, 48000, {src});
    if (!c.eq.empty()) p.pipe->setEQ(dsp::buildEQFilters(c.eq, 48000));
    Recorder rec(*gServer, c.name);
    p.stream->Start();
    ASSERT_TRUE(p.waitEof());
    EXPECT_TRUE(rec.waitForQuietAfterSound()) << "the server's buffer plays out";
    const auto s = rec.stop();
    p.stream->Close();

    const Span sp = audibleSpan(s);
    ASSERT_GT(sp.frames(), 0) << "nothing recorded";
    EXPECT_NEAR(sp.frames(), 1.2 * kRecRate, 0.05 * kRecRate);  // the whole track, tail included
    const long a = sp.first + sp.frames() / 4, b = sp.last - sp.frames() / 4;
    EXPECT_NEAR(zeroCrossingFreq(s, a, b), c.freq, c.freq * 0.002);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR(toneAmplitude(s, a, b, c.freq, ch) / c.amp, c.expectGain, 0.02 * c.expectGain) << "channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(
    Chain, PulseLevel,
    ::testing::Values(LevelCase{"plain", 1000, 0.5, 0, {}, 1.0},
                      LevelCase{"gain_minus6", 1000, 0.5, -6, {}, 0.501},
                      LevelCase{"eq_peak_at_tone", 1000, 0.25, 0, {{dsp::BandType::Peak, 1000, 6, 1.41}}, 1.995},
                      LevelCase{"eq_peak_far_from_tone", 100, 0.25, 0, {{dsp::BandType::Peak, 1000, 6, 1.41}}, 1.0},
                      LevelCase{"eq_lowshelf_cut", 50, 0.5, 0, {{dsp::BandType::LowShelf, 300, -6, 0}}, 0.501}),
    [](const auto& info) { return info.param.name; });

TEST(PulseOutput, PauseSilencesAndResumeSkipsBufferedAudio) {
    // A chirp: the instantaneous frequency 200 + 1000 t Hz tells which
    // moment of the track is being heard.
    const int rate = 48000;
    auto chirp = [](size_t i) {
        const double t = double(i) / 48000;
        return 0.4 * std::sin(2 * kPi * (200 * t + 500 * t * t));
    };
    auto src = std::make_shared<source>(std::make_unique<MemReader>(genStereo(4 * rate, chirp, chirp), rate, 2), rate);
    auto client = connectClient();
    Playback p(*client, rate, {src});
    Recorder rec(*gServer, "pause");
    p.stream->Start();
    std::this_thread::sleep_for(1000ms);  // play a second
    p.stream->Pause();
    const auto pausedAt = std::chrono::steady_clock::now();
    const int64_t readAtPause = src->PositionMs();
    std::this_thread::sleep_for(700ms);  // stay paused
    EXPECT_EQ(src->PositionMs(), readAtPause);  // nothing read while paused
    p.stream->Stop();
    p.stream->Start();
    // The pause as it really was: a busy machine may oversleep.
    const double pausedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    std::this_thread::sleep_for(600ms);  // play on
    p.stream->Close();
    EXPECT_TRUE(rec.waitForQuietAfterSound(300ms, 300ms)) << "the sound after the resume comes through";
    const auto s = rec.stop();

    // Two audible stretches with a silent gap of about the pause.
    const Span all = audibleSpan(s);
    ASSERT_GT(all.frames(), 0);
    long gapStart = -1, gapEnd = -1;
    for (long f = all.first, quiet = 0; f <= all.last; ++f) {
        const bool silent = std::abs(s[2 * f]) < 50 && std::abs(s[2 * f + 1]) < 50;
        quiet = silent ? quiet + 1 : 0;
        if (quiet == 2400 && gapStart < 0) gapStart = f - quiet + 1;  // 50 ms of silence
        if (!silent && gapStart >= 0 && gapEnd < 0 && f > gapStart) gapEnd = f;
    }
    ASSERT_GT(gapStart, 0) << "no silence while paused";
    ASSERT_GT(gapEnd, gapStart);
    EXPECT_NEAR(double(gapEnd - gapStart) / kRecRate, pausedFor, 0.2);

    auto trackTimeAt = [&](long a, long b) { return (zeroCrossingFreq(s, a, b) - 200) / 1000; };
    const double heardBeforePause = trackTimeAt(gapStart - 960, gapStart);
    const double heardAfterResume = trackTimeAt(gapEnd + 10, gapEnd + 970);
    // Resume continues where the mixer had read to, not where the listener
    // was: the audio the server still held at the pause is skipped.
    // The measuring window reads a little after its start; the very start
    // of the track gives that offset.
    const double offset = trackTimeAt(all.first + 10, all.first + 970);
    EXPECT_LT(offset, 0.03);  // nothing lost at the start
    // Resume continues exactly where the mixer had read to, not where the
    // listener was: the audio the server still held at the pause is
    // skipped, and nothing of the refill is lost.
    EXPECT_NEAR(heardAfterResume - readAtPause / 1000.0, offset, 0.015);
    EXPECT_GT(heardAfterResume - heardBeforePause, 0.15);
}

// 50 ms windows of a recording, from its first sound: first only 440 Hz,
// then both during the ramp, then only 1320 Hz until the end.
struct PitchWindows {
    int low = 0, both = 0, high = 0;
    bool orderOk = true;
};
PitchWindows pitchWindows(const std::vector<int16_t>& s) {
    PitchWindows w;
    const Span sp = audibleSpan(s);
    enum { Low, Both, High, Other } prev = Low;
    for (long f = sp.first; sp.frames() > 0 && f + 2400 <= sp.last; f += 2400) {
        const double lo = toneAmplitude(s, f, f + 2400, 440), hi = toneAmplitude(s, f, f + 2400, 1320);
        auto kind = lo > 0.04 && hi > 0.04 ? Both : lo > 0.04 && hi < 0.004 ? Low : hi > 0.04 && lo < 0.004 ? High : Other;
        if (kind == Other) continue;  // the first and last step of the ramp
        if (kind < prev) w.orderOk = false;
        prev = kind;
        (kind == Low ? w.low : kind == Both ? w.both : w.high)++;
    }
    return w;
}

TEST(PulseOutput, CrossfadeBetweenTwoPitches) {
    auto client = connectClient();
    auto a = toneSource(440, 0.4, 48000, 10), b = toneSource(1320, 0.4, 48000, 10);
    b->setGain(0);
    Playback p(*client, 48000, {a});
    Recorder rec(*gServer, "crossfade");
    p.stream->Start();
    // Each tone plays alone until the recording has enough of it: a busy
    // machine may leave gaps that no window counts.
    ASSERT_TRUE(eventually([&] { return pitchWindows(rec.peek()).low >= 12; }, kPatience, 50ms));
    // The ramp's clock follows the sound the server has taken (the incoming
    // source's position), so the ramp spans a second of sound however the
    // server's pulls bunch up on a busy machine.
    velmo::testing::ParkingClock clock;
    const TimePoint rampStart = clock.now();
    std::atomic<bool> ramped{false};
    p.pipe->add(b);
    ::testing::internal::CaptureStdout();
    std::thread ramp([&] {
        crossfade(*p.pipe, a, b, 1000ms, clock);
        ramped = true;
    });
    EXPECT_TRUE(eventually([&] {
        const TimePoint taken = rampStart + std::chrono::milliseconds(b->PositionMs());
        if (clock.now() < taken) clock.advance(taken - clock.now());
        return ramped.load();
    }));
    if (!ramped) clock.advance(std::chrono::hours(1));
    ramp.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "crossfade complete\n");
    EXPECT_EQ(p.pipe->sources(), std::vector<SourceRef>{b});
    ASSERT_TRUE(eventually([&] { return pitchWindows(rec.peek()).high >= 20; }, kPatience, 50ms));
    p.stream->Close();
    EXPECT_TRUE(rec.waitForQuietAfterSound());
    const auto s = rec.stop();

    ASSERT_GT(audibleSpan(s).frames(), 2 * kRecRate);
    const PitchWindows w = pitchWindows(s);
    EXPECT_TRUE(w.orderOk);
    EXPECT_GE(w.low, 8);
    EXPECT_GE(w.both, 14);  // most of the 1 s ramp
    EXPECT_GE(w.high, 16);
}

TEST(PulseOutput, VolumeNotificationsAndSinkInfo) {
    auto client = connectClient();
    Playback p(*client, 48000, {toneSource(440, 0.1, 48000, 20)});
    p.stream->Start();
    auto next = [&]() -> ChannelVolumes {
        std::optional<ChannelVolumes> got;
        eventually([&] { return (got = p.volumes->tryRecv()).has_value(); });
        return got.value_or(ChannelVolumes{});
    };
    const std::string idx = std::to_string(p.stream->SinkInputIndex());
    gServer->pactl("set-sink-input-volume " + idx + " 50%");
    EXPECT_EQ(next(), (ChannelVolumes{32768, 32768}));
    gServer->pactl("set-sink-input-volume " + idx + " 30% 60%");
    EXPECT_EQ(next(), (ChannelVolumes{19660, 39321}));
    p.stream->SetSinkInputVolume({49152, 49152});
    EXPECT_EQ(next(), (ChannelVolumes{49152, 49152}));
    gServer->pactl("set-sink-input-mute " + idx + " 1");  // not a volume change
    // Two round trips on the client's connection: the first answer comes
    // after the mute's change event, which makes the client ask for the
    // sink input; the second comes after that answer.
    client->getSinkInfo();
    client->getSinkInfo();
    EXPECT_FALSE(p.volumes->tryRecv().has_value());

    SinkInfo sink = client->getSinkInfo();
    EXPECT_EQ(sink.name, "out");
    EXPECT_EQ(sink.volumes, (ChannelVolumes{65536, 65536}));
    client->setSinkVolume(sink.index, {32768, 32768});
    eventually([&] { return client->getSinkInfo().volumes[0] == 32768; });
    EXPECT_EQ(client->getSinkInfo(sink.index).volumes, (ChannelVolumes{32768, 32768}));
    EXPECT_NE(gServer->pactl("get-sink-volume out").find("32768"), std::string::npos);
    client->setSinkVolume(sink.index, {65536, 65536});
    EXPECT_THROW(client->getSinkInfo(4242), Error);
    p.stream->Close();
}

TEST(PulseOutput, EndOfDataEndsPlayback) {
    auto client = connectClient();
    Playback p(*client, 48000, {toneSource(440, 0.3, 48000, 0.3)});
    p.stream->Start();
    ASSERT_TRUE(p.waitEof());
    // The stream marks its end just after the read that met it.
    EXPECT_TRUE(eventually([&] { return !p.stream->Running(); }));
    // Starting again finds the mixer still at its end.
    p.stream->Stop();
    p.stream->Start();
    EXPECT_TRUE(eventually([&] { return !p.stream->Running(); }));
    p.stream->Close();
}

// At the end of the data the server still holds up to half a second; the
// drain's completion comes from the server once that has been played, and
// the recording then holds the whole tone (a 44.1 kHz stream: the server
// resamples it for the 48 kHz sink).
TEST(PulseOutput, DrainCompletesWhenTheServerPlayedEverything) {
    auto client = connectClient();
    Recorder rec(*gServer, "drain");
    Playback p(*client, 44100, {toneSource(440, 0.3, 44100, 1.0)});
    p.stream->Start();
    EXPECT_TRUE(eventually([&] { return p.stream->Latency() > std::chrono::milliseconds(20); }))
        << "the server reports what it holds";
    ASSERT_TRUE(p.waitEof());
    std::promise<bool> drained;
    auto result = drained.get_future();
    std::atomic<int> reports{0};
    const auto asked = std::chrono::steady_clock::now();
    p.stream->Drain([&](bool played) {
        if (reports++ == 0) drained.set_value(played);
    });
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // Not a fixed wait of its own: the server answered when the held audio was out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    // Closing right after the completion loses nothing.
    p.stream->Close();
    ASSERT_TRUE(rec.waitForQuietAfterSound(300ms));
    const Span sp = audibleSpan(rec.stop());
    EXPECT_NEAR(double(sp.frames()) / kRecRate, 1.0, 0.01) << "the whole second of tone was heard";
    EXPECT_EQ(reports.load(), 1);
    // A drain of a closed stream fails at once.
    int closedPlayed = -1;
    p.stream->Drain([&](bool played) { closedPlayed = played; });
    EXPECT_EQ(closedPlayed, 0);
}

TEST(PulseOutput, ServerGoingAwayEndsTheStream) {
    PulseServer own;
    ASSERT_TRUE(own.start(false));
    auto body = std::async(std::launch::async, [&] {
        auto client = pulse::pulseClient::connect("velmo", own.address());
        auto src = toneSource(440, 0.1, 48000, 30);
        Playback p(*client, 48000, {src});
        p.stream->Start();
        EXPECT_TRUE(eventually([&] { return src->PositionMs() > 0; })) << "the server pulls";
        EXPECT_TRUE(p.stream->Running());
        own.stop(SIGKILL);
        EXPECT_TRUE(eventually([&] { return !p.stream->Running(); }));
        EXPECT_FALSE(client->connected());
        EXPECT_THROW(p.stream->Start(), Error);
        p.stream->Pause();
        p.stream->Stop();
        p.stream->SetSinkInputVolume({1, 1});
        EXPECT_THROW(newStream(*client, p.eof, 48000, 1, nullptr), Error);
        EXPECT_THROW(client->getSinkInfo(), Error);
        p.stream->Close();
    });
    ASSERT_EQ(body.wait_for(3 * kPatience), std::future_status::ready) << "hung after the server went away";
    body.get();
}

TEST(PulseOutput, ToolPlaysAFile) {
    // velmo-tool play: a WAV file through the reader, source, mixer and a
    // stream; --seek skips the start, --gain and --eq set the level.
    const char* tool = std::getenv("VELMO_TOOL");
    ASSERT_NE(tool, nullptr);
    const std::string wav = gServer->dir() + "/tone.wav";
    {
        const auto pcm = sineStereo(1000, 0.25, 48000, 1.5);
        const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
        std::ofstream f(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4), u32(36 + data), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(48000),
            u32(48000 * 4), u16(4), u16(16), f.write("data", 4), u32(data);
        f.write(reinterpret_cast<const char*>(pcm.data()), data);
    }
    Recorder rec(*gServer, "tool");
    const pid_t pid = spawnProcess({tool, "play", wav, "--gain", "-6", "--eq", "peak:1000:6:1.41", "--seek", "500"},
                                   gServer->env(), gServer->dir() + "/tool.out", gServer->dir() + "/tool.err");
    const int status = waitProcess(pid, kPatience);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(gServer->dir() + "/tool.err");
    EXPECT_TRUE(rec.waitForQuietAfterSound()) << "the tool's last audio comes through";
    const auto s = rec.stop();
    const Span sp = audibleSpan(s);
    EXPECT_NEAR(sp.frames(), 1.0 * kRecRate, 0.05 * kRecRate);
    const long a = sp.first + sp.frames() / 4, b = sp.last - sp.frames() / 4;
    EXPECT_NEAR(toneAmplitude(s, a, b, 1000) / 0.25, 0.501 * 1.995, 0.03);

    // Bad usage and a missing file.
    const pid_t bad = spawnProcess({tool, "play", wav, "--eq", "peak:1000"}, gServer->env());
    const int bs = waitProcess(bad, kPatience);
    EXPECT_TRUE(WIFEXITED(bs) && WEXITSTATUS(bs) == 1);
    const pid_t missing = spawnProcess({tool, "play", gServer->dir() + "/none.wav"}, gServer->env(), "",
                                       gServer->dir() + "/missing.err");
    const int ms = waitProcess(missing, kPatience);
    EXPECT_TRUE(WIFEXITED(ms) && WEXITSTATUS(ms) == 1);
    EXPECT_NE(readText(gServer->dir() + "/missing.err").find("play: open " + gServer->dir() + "/none.wav: "),
              std::string::npos);
}

} // namespace
} // namespace velmo::mix
