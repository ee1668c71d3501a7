// The scanner task with the daemon's backend: a real library file, a real
// WAV file, the real analyser.
#include "../common/wav_file.h"
#include "core/files.h"
#include "core/log.h"
#include "core/select.h"
#include "library/library.h"
#include "wiring/scanner_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace velmo;
using namespace velmo::scanner;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Guards gLog, because the hook also runs on the scanner thread.
std::mutex gMu;
std::vector<std::string> gLog;
void hook(const std::string& l) {
    std::lock_guard<std::mutex> g(gMu);
    gLog.push_back(l);
}

} // namespace

TEST(ScannerWithLibrary, AnalysesOnceThenAnswersFromTheLibrary) {
    char tmpl[] = "/tmp/velmo-scan-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    // The environment is set before the backend and the task thread exist, since setenv must not
    // run while another thread may be reading it.
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    // The idle step's lookups must never leave the machine.
    setenv("VELMO_LRCLIB_URL", "http://127.0.0.1:9", 1);
    setenv("VELMO_AUDIODB_URL", "http://127.0.0.1:9", 1);
    const std::string wav = root + "/tone.wav";
    velmo::testing::writeToneWav(wav, 5000, 440, 2000, 16000);  // 2 s silence, then 3 s of tone
    setLogHook(&hook);

    Settings settings = defaultSettings();
    service::dbusService svc(&settings);
    Chan<ScanRequest> req(32);
    Chan<TrackRef> results(4);
    Chan<std::string> started(4), enrichDone(4);
    auto backend = wiring::newScannerBackend();
    ASSERT_TRUE(backend->hasLibrary());
    std::thread task([&] { runScanner({req, results, started, enrichDone}, svc, *backend); });
    // Waits at most 30 s for one result, so a stuck task fails the test instead of hanging it. On
    // a timeout the returned reference is empty.
    auto next = [&] {
        Select sel;
        TrackRef got;
        sel.recv(results, [&](TrackRef t) { got = std::move(t); });
        EXPECT_GE(sel.waitFor(30s), 0);
        return got;
    };

    req.send({wav, 0});
    TrackRef first = next();
    ASSERT_TRUE(first);
    auto scan = first->Scan.load();
    ASSERT_TRUE(scan) << first->ScanErr;
    EXPECT_EQ(scan->SampleRate, 44100);
    EXPECT_NEAR(scan->DurationMs, 5000, 30);
    // The 2000 ms of leading silence should come back as the start offset, give or take 100 ms.
    EXPECT_NEAR(scan->StartOffsetMs, 2000, 100);
    EXPECT_TRUE(scan->HasLUFS);
    // Taking the notice also empties the channel, so the check after the second request can only
    // see a new one.
    EXPECT_EQ(started.tryRecv(), wav);

    req.send({wav, 0});
    TrackRef second = next();
    auto cached = second->Scan.load();
    ASSERT_TRUE(cached);
    EXPECT_DOUBLE_EQ(cached->LUFS, scan->LUFS);
    EXPECT_FALSE(started.tryRecv().has_value()) << "a library hit starts no analysis";

    // A failed analysis still produces a result, with no scan and the reason in ScanErr; a
    // requester is not left waiting.
    req.send({root + "/missing.mp3", 0});
    TrackRef bad = next();
    EXPECT_FALSE(bad->Scan.load());
    EXPECT_NE(bad->ScanErr.find("missing.mp3"), std::string::npos) << bad->ScanErr;

    // Closing the request channel makes runScanner return. Only after the join may gLog be read
    // without its lock.
    req.close();
    task.join();
    setLogHook(nullptr);
    std::string all;
    for (auto& l : gLog) all += l;
    EXPECT_NE(all.find("scanner: scanning " + wav + " (priority 0)"), std::string::npos);
    EXPECT_NE(all.find("scanner: library hit " + wav), std::string::npos);
    fs::remove_all(root);
}
