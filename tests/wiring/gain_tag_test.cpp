// The loudness a track plays at, through the daemon's own pieces: the tag
// reader, the library, the scanner with its real backend and the queue
// task, with the test as the player (the player's normalisation itself is
// the player test's). A track plays twice: fresh, when the scanner analyses
// it, and again, when the library answers. Both plays must normalise alike.
#include "core/loudness.h"
#include "core/log.h"
#include "core/select.h"
#include "core/track_tags.h"
#include "library/tags.h"
#include "player/track_loop.h"
#include "queue/queue.h"
#include "wiring/scanner_backend.h"
#include "../common/queue_channels.h"
#include "../common/waiting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::mutex gLogMu;
std::vector<std::string> gLog;
void keepLog(const std::string& l) {
    std::lock_guard<std::mutex> g(gLogMu);
    gLog.push_back(l);
}
size_t logged(const std::string& part) {
    std::lock_guard<std::mutex> g(gLogMu);
    size_t n = 0;
    for (const auto& l : gLog) n += l.find(part) != std::string::npos;
    return n;
}

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("VELMO_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

// What the player is told on one play and the normalisation it derives.
struct Play {
    double atStartDB = 0;     // as the play command arrives
    double afterScanDB = 0;   // once the analysis is there
    std::optional<double> lufs;
    // The analysis as the queue hands it on (and announces as "lufs").
    std::optional<double> scanLUFS;
};

class GainTagPlays : public ::testing::Test, protected velmo::testing::QueueTaskChannels {
protected:
    GainTagPlays() : QueueTaskChannels(64), settings(defaultSettings()), svc(&settings) {
        char tmpl[] = "/tmp/velmo-gain-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) setenv(v, root.c_str(), 1);
        // The scanner's idle lookups must never leave the machine.
        setenv("VELMO_LRCLIB_URL", "http://127.0.0.1:9", 1);
        setenv("VELMO_AUDIODB_URL", "http://127.0.0.1:9", 1);
        {
            std::lock_guard<std::mutex> g(gLogMu);
            gLog.clear();
        }
        setLogHook(&keepLog);
        backend = wiring::newScannerBackend();
        hooks.readTags = [](const std::string& p) -> std::shared_ptr<const TrackTags> {
            try {
                return std::make_shared<const TrackTags>(library::readTags(p));
            } catch (const std::exception&) {
                return nullptr;
            }
        };
        hooks.libLoadTags = [](const std::string& p) { return library::libLoadTags(p); };
        hooks.spawn = [](std::function<void()> job) { job(); };
        scanner = std::thread([this] { scanner::runScanner({scanReq, scanResults, scanStart, enrichDone}, svc, *backend); });
        queueTask = std::thread([this] { queue::runQueue(channels(), svc, hooks); });
    }
    ~GainTagPlays() override {
        cmd.close();
        player.close();
        queueTask.join();
        scanReq.close();
        scanner.join();
        setLogHook(nullptr);
        fs::remove_all(root);
    }

    // The next command for the player of the given kind; the others (stops,
    // next-track updates) are what the player would also receive.
    std::optional<PlayerCmd> next(int32_t type) {
        std::optional<PlayerCmd> got;
        const bool ok = velmo::testing::eventually([&] {
            while (auto c = player.tryRecv())
                if (c->Type == type) {
                    got = std::move(*c);
                    return true;
                }
            return false;
        });
        return ok ? got : std::nullopt;
    }

    Play play(const std::string& path) {
        Play p;
        cmd.send({QueueCmdClear, {}});
        cmd.send({QueueCmdAdd, path});
        auto started = next(PlayerCmdPlay);
        EXPECT_TRUE(started) << "no play command for " << path;
        if (!started) return p;
        const TrackRef cur = std::get<PlayArgs>(started->Payload).Current;
        const double target = settings.TargetLUFS;
        player::detail::normFactor(*cur, cur->Scan.load().get(), target, &p.atStartDB);
        auto scanned = next(PlayerCmdScanResult);
        EXPECT_TRUE(scanned) << "no analysis for " << path;
        if (!scanned) return p;
        auto scan = std::get<std::shared_ptr<const ScanResult>>(scanned->Payload);
        player::detail::normFactor(*cur, scan.get(), target, &p.afterScanDB);
        p.lufs = trackLoudness(cur->Tags.load().get(), scan.get());
        if (scan->HasLUFS) p.scanLUFS = scan->LUFS;
        return p;
    }

    std::string root;
    Settings settings;
    service::dbusService svc;
    std::unique_ptr<scanner::ScannerBackend> backend;
    queue::QueueHooks hooks;
    std::thread scanner, queueTask;
};

struct Kind {
    const char* file;
    const char* what;
    std::optional<double> tagLUFS;  // the loudness the tag implies; none when no tag is read
};

// The tone measures about -6.7 LUFS: far from every tag.
const Kind kKinds[] = {
    {"gain_rg.opus", "ReplayGain -2 dB in an Opus comment", -16.0},
    {"gain_rg.flac", "ReplayGain -7.20 dB in a FLAC Vorbis comment", -10.8},
    {"gain_rg.ogg", "ReplayGain +3.1 dB in an Ogg Vorbis comment", -21.1},
    // The R128 name arrives lower-cased from an Ogg file and an ID3 TXXX
    // frame hides its name: neither is read, so the analysis decides.
    {"gain_r128.opus", "R128_TRACK_GAIN in an Opus comment (not read)", std::nullopt},
    {"gain_txxx.mp3", "ReplayGain in an ID3 TXXX frame (not read)", std::nullopt},
    {"gain_none.wav", "no tag", std::nullopt},
};

} // namespace

TEST_F(GainTagPlays, FirstAndLaterPlaysNormaliseAlike) {
    const double target = settings.TargetLUFS;
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        const std::string path = fixture(k.file);
        ASSERT_TRUE(fs::exists(path)) << path;
        const Play first = play(path);
        const Play again = play(path);
        ASSERT_TRUE(first.lufs && again.lufs);
        EXPECT_EQ(logged("scanner: scanning " + path), 1u) << "analysed once";
        EXPECT_EQ(logged("scanner: library hit " + path), 1u) << "the second play is answered by the library";
        EXPECT_NEAR(first.afterScanDB, again.afterScanDB, 1e-9);
        EXPECT_NEAR(*first.lufs, *again.lufs, 1e-9);
        ASSERT_TRUE(first.scanLUFS && again.scanLUFS);
        EXPECT_NEAR(*first.scanLUFS, *again.scanLUFS, 1e-9) << "the lufs signal differs between the plays";
        EXPECT_NEAR(*first.scanLUFS, *first.lufs, 1e-9);
        if (k.tagLUFS) {
            EXPECT_NEAR(*first.lufs, *k.tagLUFS, 1e-9);
            EXPECT_NEAR(first.afterScanDB, target - *k.tagLUFS, 1e-9);
            // Known from the tag before any analysis, on both plays.
            EXPECT_NEAR(first.atStartDB, target - *k.tagLUFS, 1e-9);
            EXPECT_NEAR(again.atStartDB, target - *k.tagLUFS, 1e-9);
        } else {
            // (Before the analysis nothing is known; the entry the player
            // holds may already carry it by the time it looks.)
            EXPECT_NEAR(*first.lufs, -6.7, 0.5) << "measured";
        }
    }
}

// The loudness a tag implies, for the tag records every reader gives: the
// reference of its kind minus the gain.
TEST(TagLoudness, ReferenceMinusGain) {
    struct Case {
        const char* what;
        library::RawTags raw;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"R128 -512 (Q7.8, -2 dB)", {{"R128_TRACK_GAIN", "-512"}}, -21.0},
        {"R128 and ReplayGain: R128 first", {{"R128_TRACK_GAIN", "256"}, {"replaygain_track_gain", "-7 dB"}}, -24.0},
        {"ReplayGain -2 dB", {{"REPLAYGAIN_TRACK_GAIN", "-2 dB"}}, -16.0},
        {"ReplayGain lower case +3.1db", {{"replaygain_track_gain", "+3.1db"}}, -21.1},
        {"unparseable", {{"replaygain_track_gain", "-7.20 LU"}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        TrackTags t;
        library::applyGainAndTempo(t, c.raw);
        const auto got = tagLoudness(&t);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-9) << c.what;
        }
        // A measured loudness never outweighs the tag.
        ScanResult measured;
        measured.HasLUFS = true;
        measured.LUFS = -6.7;
        EXPECT_NEAR(*trackLoudness(&t, &measured), c.want.value_or(-6.7), 1e-9) << c.what;
    }
    EXPECT_FALSE(trackLoudness(nullptr, nullptr));
}
