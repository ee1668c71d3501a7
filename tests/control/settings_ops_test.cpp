/*
 * Drives the settings calls against real files and checks each change where it should show: the
 * record in memory, settings.json, the signals sent out, and whatever reaches the mixer, the
 * command queue or the sound server. The fixture supplies ctl, svc, settings, the signal log and
 * drain(). Tests write fields of svc and settings directly to set a starting state, then call the
 * public functions with JSON text or plain values. Signals pile up in log for the length of a
 * test, so the checks compare counts or read the last entry.
 */
#include "control/settings_ops.h"

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "mix/output.h"
#include "mix/pipeline.h"
#include "ops_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <filesystem>

using namespace velmo;
using namespace velmo::control;
using velmo::testing::OpsFixture;
namespace fs = std::filesystem;

namespace {

// Adds two views of settings.json: the raw text, which has a space after the colons, and a compact
// form that can be compared byte for byte with what GetSettings returns.
class SettingsOps : public OpsFixture {
protected:
    std::string savedFile() { return readFile(cfg() + "/settings.json"); }
    // The saved file read back, compact.
    std::string saved() { return json::write(json::parse(savedFile())); }
};

// std::get throws when the argument holds another type, so a signal sent with the wrong kind of
// argument fails the test.
std::string str(const service::SignalArg& a) { return std::get<std::string>(a); }

} // namespace

TEST_F(SettingsOps, SetSettingsReplacesTheWholeRecord) {
    SetSettings(ctl, R"({"crossfadeSec":3})");
    // Every field the text left out is empty, false or 0 (the speed at its
    // lowest bound), in memory and in the file.
    const std::string want =
        R"({"musicPaths":[],"playlistPath":"","uploadPath":"","httpPort":0,"httpEnabled":false,"targetLUFS":0,)"
        R"("crossfadeSec":3,"skipSilence":false,"volume":0,"eqEnabled":false,"gpsVolume":false,"gpsMinKmh":0,)"
        R"("gpsMaxKmh":0,"gpsMaxBoostDb":0,"gpsUnit":"","eqBands":[],"scanLUFS":false,"scanBPM":false,)"
        R"("scanSilence":false,"playbackSpeed":0.25,"enrichLyrics":false,"displayLyrics":false,"enrichMeta":false,)"
        R"("noAutoplay":false,"albumGridView":false,"playerPage":"","uploadQuotaMB":0})";
    EXPECT_EQ(GetSettings(ctl), want);
    EXPECT_EQ(saved(), want);
    // The whole record goes round: what GetSettings gives, SetSettings takes.
    const std::string full = json::write(settingsToJson(defaultSettings()));
    // The record is nearly empty at this point, so any default that differs from it can only have
    // come from this text.
    SetSettings(ctl, full);
    EXPECT_EQ(GetSettings(ctl), full);
}

TEST_F(SettingsOps, BadSettingsTextChangesNothing) {
    SetSettings(ctl, R"({"crossfadeSec":4})");
    // Three snapshots, of the record, the file and the signal count, because a refused text must
    // leave no trace in any of them.
    const std::string before = GetSettings(ctl), file = savedFile();
    const size_t signals = log.size();
    // The 200 brackets balance, so this text is well-formed JSON and is not refused for being cut
    // short.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The second string must occur in the error message. An empty one is found in any message, so
    // those cases only ask for some non-empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"volume\":", ""},
        {"not json", ""},
        {R"({"volume":"loud"})", "volume"},
        {R"({"crossfadeSec":2.5})", "crossfadeSec"},
        {R"({"eqBands":{"type":"peak"}})", "eqBands"},
        {R"([1,2])", "settings"},
        {"{\"playerPage\":" + deep + "}", ""},
    };
    for (const auto& [text, mentions] : cases) {
        try {
            SetSettings(ctl, text);
            ADD_FAILURE() << "accepted: " << text.substr(0, 60);
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()), "") << text.substr(0, 60);
            EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
        }
        EXPECT_EQ(GetSettings(ctl), before);
    }
    // Comparing the raw bytes once after the loop is enough: a write by any of the cases that
    // altered the file would still show here.
    EXPECT_EQ(savedFile(), file);
    EXPECT_EQ(log.size(), signals);
}

TEST_F(SettingsOps, CrossfadeAndSkipSilenceSignalsOnChange) {
    // A starting state, the text to apply and the signals expected. oldSec is the stored setting,
    // while shown is the label clients currently see; the two are set apart because a change is
    // announced only when a label is showing and no crossfade runs.
    struct Case {
        const char* name;
        int oldSec;
        std::string shown;
        bool xfading;
        std::string text;
        std::vector<std::string> want;  // crossfadeState texts expected
    };
    const std::vector<Case> cases = {
        {"5 to 0 while shown", 5, "5s XFADE", false, R"({"crossfadeSec":0})", {""}},
        {"5 to 3 while shown", 5, "5s XFADE", false, R"({"crossfadeSec":3})", {"3s XFADE"}},
        {"not shown", 5, "", false, R"({"crossfadeSec":3})", {}},
        {"while a crossfade runs", 5, "5s XFADE", true, R"({"crossfadeSec":3})", {}},
        {"unchanged", 3, "3s XFADE", false, R"({"crossfadeSec":3})", {}},
    };
    for (const auto& k : cases) {
        {
            // Written straight into the state, so preparing a case sends no signal of its own. The
            // lock is released before SetSettings is called.
            std::lock_guard<std::mutex> g(svc.mu);
            settings.CrossfadeSec = k.oldSec;
            settings.SkipSilence = false;
            svc.stXfadeSpec = k.shown;
            svc.stXfading = k.xfading;
        }
        // The log still holds the signals of earlier cases. If one was there before and the case
        // expects one, the new entry is at index 1, which is why the loop below reads before + i.
        const size_t before = log.of("crossfadeState").size();
        SetSettings(ctl, k.text);
        const auto got = log.of("crossfadeState");
        ASSERT_EQ(got.size() - before, k.want.size()) << k.name;
        for (size_t i = 0; i < k.want.size(); ++i) {
            EXPECT_EQ(str(got[before + i][0]), k.want[i]) << k.name;
            EXPECT_FALSE(std::get<bool>(got[before + i][1])) << k.name;
        }
    }
    // The texts above leave skipSilence out, which means false, and it was false before each call.
    // An unchanged value sends nothing.
    EXPECT_TRUE(log.of("skipSilence").empty());
    SetSettings(ctl, R"({"skipSilence":true})");
    ASSERT_EQ(log.of("skipSilence").size(), 1u);
    EXPECT_TRUE(std::get<bool>(log.of("skipSilence")[0][0]));
    // The single-field call must do the same three things as the whole record: change memory, send
    // the signal and save.
    SetSkipSilence(ctl, false);
    EXPECT_FALSE(settings.SkipSilence);
    EXPECT_FALSE(std::get<bool>(log.of("skipSilence").back()[0]));
    EXPECT_NE(savedFile().find("\"skipSilence\": false"), std::string::npos);
}

// Follows one set of bands through the switch. Bands are stored and saved even while the equaliser
// is off, but the mixer's chain and the label stay empty until it is turned on.
TEST_F(SettingsOps, EqualiserBandsReachTheMixerOnlyWhenOn) {
    auto pipe = std::make_shared<mix::pipeline>(48000);
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.pipe = pipe;
        svc.stSampleRate = 48000;
        settings.EQEnabled = false;
    }
    // One band with gain and one flat band, so the number of stored bands (2) differs from the
    // number of filters (1).
    const std::string bands = R"([{"type":"peak","freq":1000,"gain":6,"q":1},{"type":"lowshelf","freq":100,"gain":0,"q":0.7}])";
    SetEQ(ctl, bands);
    EXPECT_EQ(GetEQ(ctl), bands);
    EXPECT_EQ(pipe->eqSize(), 0u) << "the equaliser is off: the mixer keeps its empty chain";
    ASSERT_EQ(log.of("eqSpec").size(), 1u);
    EXPECT_EQ(str(log.of("eqSpec")[0][0]), "");
    EXPECT_NE(savedFile().find("\"gain\": 6"), std::string::npos);

    SetEQEnabled(ctl, true);
    EXPECT_EQ(pipe->eqSize(), 1u) << "a band at 0 dB adds no filter";
    // The label counts both stored bands, the flat one included, although the mixer holds a single
    // filter.
    EXPECT_EQ(str(log.of("eqSpec").back()[0]), "2B EQ");
    SetEQ(ctl, R"([{"type":"highshelf","freq":8000,"gain":-3,"q":0.7}])");
    EXPECT_EQ(pipe->eqSize(), 1u) << "heard at once while on";
    SetEQEnabled(ctl, false);
    EXPECT_EQ(pipe->eqSize(), 0u);
    EXPECT_FALSE(settings.EQEnabled);

    // Flat bands: nothing to filter, and the text stays empty.
    SetEQ(ctl, R"([{"type":"peak","freq":1000,"gain":0,"q":1}])");
    // With only flat bands the label is empty rather than "1B EQ", so it does not count bands when
    // there is nothing to filter.
    SetEQEnabled(ctl, true);
    EXPECT_EQ(pipe->eqSize(), 0u);
    EXPECT_EQ(str(log.of("eqSpec").back()[0]), "");

    // The equaliser is still on here, so the empty chain comes from having no bands and not from
    // the switch.
    SetEQ(ctl, "null");
    EXPECT_EQ(GetEQ(ctl), "null");
    EXPECT_EQ(pipe->eqSize(), 0u);

    // A wrong field type, two cut-off texts and a bare number. After each, the bands must still
    // read as the null set just before.
    for (const char* bad : {"[{\"gain\":\"x\"}]", "{", "[[[[", "42"}) {
        EXPECT_THROW(SetEQ(ctl, bad), Error) << bad;
        EXPECT_EQ(GetEQ(ctl), "null") << bad;
    }
}

// Clients change settings at the same moment (a phone and the car's front
// end): whatever order the changes land in, the file ends as the record,
// so a restart brings back the last values, and the mixer has the chain of
// the last equaliser switch.
TEST_F(SettingsOps, ConcurrentChangesLeaveTheFileAndTheMixerAsTheRecord) {
    auto pipe = std::make_shared<mix::pipeline>(48000);
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.pipe = pipe;
        svc.stSampleRate = 48000;
        // One band at 6 dB makes the chain's length show the switch: 1 when on, 0 when off.
        settings.EQBands = {{"peak", 1000, 6, 1}};
    }
    // SetVolume puts a command in the queue and nothing drains it in this test. Without a queue
    // the setting still changes.
    svc.QueueCmdCh = nullptr;
    struct Round {
        bool withVolume;
        int count;
    };
    for (const Round kind : {Round{false, 100}, Round{true, 100}}) {
        for (int round = 0; round < kind.count; ++round) {
            // A starting gate: each thread counts itself in ready and spins until go is set, so
            // that the calls overlap instead of running in the order the threads were created.
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> racers;
            auto race = [&](std::function<void()> change) {
                // change is captured by copy because the parameter is gone once race returns,
                // while the thread may still be waiting. The gate variables can be captured by
                // reference, since the threads are joined within the round.
                racers.emplace_back([&, change] {
                    ++ready;
                    while (!go.load()) std::this_thread::yield();
                    change();
                });
            };
            for (int i = 0; i < 4; ++i) {
                // Adding the round number flips the values each time. In round 0, i = 0 turns
                // skipping on and the equaliser off; in round 1 it does the opposite. A round has
                // 8 threads, or 12 with volume.
                const bool on = (i + round) % 2 == 0;
                race([&, on] { SetSkipSilence(ctl, on); });
                race([&, on] { SetEQEnabled(ctl, !on); });
                if (kind.withVolume) race([&, i] { SetVolume(ctl, 0.25 * (i + 1)); });
            }
            while (ready.load() < static_cast<int>(racers.size())) std::this_thread::yield();
            go = true;
            for (auto& t : racers) t.join();
            // Every method saved before it returned.
            const std::string record = GetSettings(ctl);
            // Any of the racing values may win, so the file is compared with the record and not
            // with a fixed result.
            ASSERT_EQ(saved(), record) << "round " << round << (kind.withVolume ? " with volume" : "");
            bool eqOn;
            {
                std::lock_guard<std::mutex> g(svc.mu);
                eqOn = settings.EQEnabled;
            }
            ASSERT_EQ(pipe->eqSize(), eqOn ? 1u : 0u) << "round " << round;
        }
    }
}

TEST_F(SettingsOps, EqualiserWithoutMixerOrSampleRate) {
    settings.EQEnabled = true;
    EXPECT_NO_THROW(SetEQ(ctl, R"([{"type":"peak","freq":1000,"gain":3,"q":1}])"));
    auto pipe = std::make_shared<mix::pipeline>(44100);
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.pipe = pipe;
        svc.stSampleRate = 0;  // no track yet: 44100 Hz
    }
    // The switch was already on, yet the call must still build the chain, as this mixer arrived
    // after the bands were set.
    SetEQEnabled(ctl, true);
    EXPECT_EQ(pipe->eqSize(), 1u);
}

TEST_F(SettingsOps, Presets) {
    SetEQ(ctl, R"([{"type":"peak","freq":1000,"gain":4,"q":1}])");
    // The exclamation mark is dropped from the file name, so "Rock!" and "Rock" mean the same
    // preset in save, load and delete.
    SaveEQPreset(ctl, "Rock!");
    const std::string file = cfg() + "/eq_presets/Rock.json";
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((cfg() + "/eq_presets").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(readFile(file), R"([{"type":"peak","freq":1000,"gain":4,"q":1}])");
    EXPECT_EQ(GetEQPresets(ctl), R"([{"name":"Rock"}])");

    // Clears the bands first, so that finding them again proves the load brought them back.
    SetEQ(ctl, "null");
    LoadEQPreset(ctl, "Rock");
    EXPECT_EQ(GetEQ(ctl), R"([{"type":"peak","freq":1000,"gain":4,"q":1}])");
    EXPECT_EQ(str(log.of("eqSpec").back()[0]), "1B EQ");

    EXPECT_THROW(SaveEQPreset(ctl, "!!!"), Error);
    try {
        SaveEQPreset(ctl, "");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid name");
    }
    // A name that sanitises to nothing loads ".json", which is not there.
    try {
        LoadEQPreset(ctl, "???");
        ADD_FAILURE() << "loaded a preset that does not exist";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    // A damaged preset is refused with the decoder's message; bands unchanged.
    writeFileAtomic(cfg() + "/eq_presets/Bad.json", "[{\"freq\":", 0644);
    EXPECT_THROW(LoadEQPreset(ctl, "Bad"), Error);
    EXPECT_EQ(GetEQ(ctl), R"([{"type":"peak","freq":1000,"gain":4,"q":1}])");
    // A directory whose name ends in .json must not be listed as a preset.
    fs::create_directory(cfg() + "/eq_presets/folder.json");
    EXPECT_EQ(GetEQPresets(ctl), R"([{"name":"Bad"},{"name":"Rock"}])");

    DeleteEQPreset(ctl, "Rock!");
    DeleteEQPreset(ctl, "Rock!");  // already gone: nothing happens
    DeleteEQPreset(ctl, "");
    EXPECT_FALSE(fs::exists(file));
    fs::remove(cfg() + "/eq_presets/Bad.json");
    // folder.json still exists, so directories do not count here either, and an empty list is
    // written as null, not [].
    EXPECT_EQ(GetEQPresets(ctl), "null");
}

// The range is 0 to 2: 3.0 becomes 2.0 and -1.0 becomes 0.0, infinities included. The clamped
// value, not the one passed in, must reach the record, the signal, the queue and the file.
TEST_F(SettingsOps, VolumeIsClampedStoredAnnouncedAndSent) {
    const std::vector<std::pair<double, double>> cases = {
        {3.0, 2.0}, {-1.0, 0.0}, {0.5, 0.5}, {2.0, 2.0}, {INFINITY, 2.0}, {-INFINITY, 0.0}};
    for (const auto& [in, want] : cases) {
        SetVolume(ctl, in);
        EXPECT_EQ(GetVolume(ctl), want) << in;
        EXPECT_EQ(std::get<double>(log.of("volume").back()[0]), want) << in;
        // Draining in each pass empties the queue, so the count of one belongs to this call alone.
        const auto cmds = drain();
        ASSERT_EQ(cmds.size(), 1u) << in;
        EXPECT_EQ(cmds[0].Type, QueueCmdSetVolume);
        EXPECT_EQ(std::get<double>(cmds[0].Payload), want);
        // Index 8 is the place of volume in the saved field order, counting musicPaths as 0. A
        // field added ahead of it shifts this number.
        EXPECT_EQ(json::parse(savedFile()).asObject()[8].second.asDouble(), want) << in;
    }
    // NaN is no volume: refused, nothing changes.
    EXPECT_THROW(SetVolume(ctl, NAN), Error);
    // 0.0 is what the last case, minus infinity, left behind.
    EXPECT_EQ(GetVolume(ctl), 0.0);
    EXPECT_TRUE(drain().empty());
    // Without a queue the setting still changes.
    svc.QueueCmdCh = nullptr;
    SetVolume(ctl, 1.5);
    EXPECT_EQ(GetVolume(ctl), 1.5);
}

namespace {

// The sound server's side as the methods see it; the real server is met
// by the integration tests.
class FakeClient : public mix::outputClient {
public:
    std::shared_ptr<mix::outputStream> createStream(std::shared_ptr<mix::eofReader>, const mix::StreamParams&,
                                                    std::shared_ptr<mix::VolumeChan>) override {
        return nullptr;
    }
    mix::SinkInfo getSinkInfo(uint32_t index) override {
        asked = index;
        // Only the lookup can fail. A set counted in sets while fail is on would mean the caller
        // went on without sink information.
        if (fail) throw Error("no such entity");
        return info;
    }
    void setSinkVolume(uint32_t index, const mix::ChannelVolumes& v) override {
        setIndex = index;
        // Stored in info, so the next getSinkInfo reports what was set, as GetSystemVolume needs
        // to read it back.
        info.volumes = v;
        ++sets;
    }
    void setSinkInputVolume(uint32_t, const mix::ChannelVolumes&) override {}

    mix::SinkInfo info{7, "out", {65536, 65536}};
    bool fail = false;
    uint32_t asked = 0, setIndex = 0;
    int sets = 0;
};

} // namespace

TEST_F(SettingsOps, SystemVolumeOnTheDefaultSink) {
    EXPECT_EQ(GetSystemVolume(ctl), 1.0) << "no client yet";
    EXPECT_NO_THROW(SetSystemVolume(ctl, 0.5));
    auto client = std::make_shared<FakeClient>();
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.paClient = client;
    }
    // 65536 is full volume, and the upper bound is 1.5: 2.0 becomes 1.5 * 65536 = 98304, which
    // reads back as 1.5. Below zero becomes 0.
    const std::vector<std::pair<double, uint32_t>> cases = {{2.0, 98304}, {1.0, 65536}, {0.5, 32768}, {-1, 0}};
    for (const auto& [in, want] : cases) {
        SetSystemVolume(ctl, in);
        EXPECT_EQ(client->asked, mix::kDefaultSink);
        // The lookup asks for the default sink, but the change must go to the index that came
        // back, 7 in the fake.
        EXPECT_EQ(client->setIndex, 7u);
        EXPECT_EQ(client->info.volumes, (mix::ChannelVolumes{want, want})) << in;
        EXPECT_EQ(GetSystemVolume(ctl), want / 65536.0) << in;
    }
    client->info.volumes.clear();
    EXPECT_EQ(GetSystemVolume(ctl), 1.0) << "no channel volumes";
    client->fail = true;
    const int sets = client->sets;
    EXPECT_EQ(GetSystemVolume(ctl), 1.0);
    EXPECT_NO_THROW(SetSystemVolume(ctl, 1.0));
    EXPECT_EQ(client->sets, sets);
    // The client still fails here and its errors are swallowed, so this error comes from refusing
    // the value itself.
    EXPECT_THROW(SetSystemVolume(ctl, NAN), Error);
}

TEST_F(SettingsOps, LocalURLOnlyWhileTheWebRemoteIsOn) {
    settings.HTTPEnabled = false;
    settings.HTTPPort = 4040;
    EXPECT_EQ(GetLocalURL(ctl), "");
    settings.HTTPEnabled = true;
    // The switch alone is not enough: with port 0 there is no address to give.
    settings.HTTPPort = 0;
    EXPECT_EQ(GetLocalURL(ctl), "");
    settings.HTTPPort = 4040;
    const std::string url = GetLocalURL(ctl);
    // Whatever this machine's network: empty, or this port on an IPv4 address.
    if (!url.empty()) {
        // rfind with position 0 can only match at the start, which makes it a prefix test.
        EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
        EXPECT_EQ(url.substr(url.size() - 5), ":4040") << url;
    }
}
