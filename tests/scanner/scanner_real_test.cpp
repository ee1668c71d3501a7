// The scanner task with the daemon's backend: a real library file, a real
// WAV file, the real analyser.
#include "core/files.h"
#include "core/log.h"
#include "core/select.h"
#include "library/library.h"
#include "scanner/scanner_backend.h"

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

std::mutex gMu;
std::vector<std::string> gLog;
void hook(const std::string& l) {
    std::lock_guard<std::mutex> g(gMu);
    gLog.push_back(l);
}

// 3 s of a 440 Hz tone after 2 s of silence, 44100 Hz stereo 16-bit.
void writeWav(const std::string& path) {
    const int rate = 44100, frames = rate * 5;
    std::string d;
    auto u32 = [&](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    d += "RIFF";
    u32(36 + frames * 4);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    d += "data";
    u32(frames * 4);
    for (int i = 0; i < frames; ++i) {
        int16_t v = i < 2 * rate ? 0 : static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / rate));
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v));
    }
    writeFileAtomic(path, d);
}

} // namespace

TEST(ScannerWithLibrary, AnalysesOnceThenAnswersFromTheLibrary) {
    char tmpl[] = "/tmp/velmo-scan-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    const std::string wav = root + "/tone.wav";
    writeWav(wav);
    setLogHook(&hook);

    Settings settings = defaultSettings();
    service::dbusService svc(&settings);
    Chan<ScanRequest> req(32);
    Chan<TrackRef> results(4);
    Chan<std::string> started(4), enrichDone(4);
    auto backend = newScannerBackend();
    ASSERT_TRUE(backend->hasLibrary());
    std::thread task([&] { runScanner({req, results, started, enrichDone}, svc, *backend); });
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
    EXPECT_NEAR(scan->StartOffsetMs, 2000, 100);
    EXPECT_TRUE(scan->HasLUFS);
    EXPECT_EQ(started.tryRecv(), wav);

    req.send({wav, 0});
    TrackRef second = next();
    auto cached = second->Scan.load();
    ASSERT_TRUE(cached);
    EXPECT_DOUBLE_EQ(cached->LUFS, scan->LUFS);
    EXPECT_FALSE(started.tryRecv().has_value()) << "a library hit starts no analysis";

    req.send({root + "/missing.mp3", 0});
    TrackRef bad = next();
    EXPECT_FALSE(bad->Scan.load());
    EXPECT_NE(bad->ScanErr.find("missing.mp3"), std::string::npos) << bad->ScanErr;

    req.close();
    task.join();
    setLogHook(nullptr);
    std::string all;
    for (auto& l : gLog) all += l;
    EXPECT_NE(all.find("scanner: scanning " + wav + " (priority 0)"), std::string::npos);
    EXPECT_NE(all.find("scanner: library hit " + wav), std::string::npos);
    fs::remove_all(root);
}
