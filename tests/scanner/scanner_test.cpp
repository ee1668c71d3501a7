/*
 * Drives the scanner task through its channels against a fake backend held in memory. A test sends
 * requests, the task on its own thread asks the backend for a cached result or an analysis, and
 * next() collects what arrives on the results channel. Setting the backend's hold flag parks an
 * analysis midway, which lets a test queue more requests or inspect the status at a known moment.
 * The backend's fields are filled in before start(), because the task reads them from its own
 * thread. A separate table test covers the rule that decides whether a cached result will do.
 */
#include "common/waiting.h"
#include "core/error.h"
#include "core/select.h"
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

using namespace velmo;
using namespace velmo::scanner;
using namespace std::chrono_literals;

namespace {

// A backend whose analysis can be held until the test lets it go.
class FakeBackend : public ScannerBackend {
public:
    bool library = true;
    std::map<std::string, ScanResult> cache;
    std::set<std::string> missing;   // files that are gone
    std::set<std::string> broken;    // files the analyser rejects
    std::vector<std::string> scanned;
    std::vector<std::string> saved;
    // While true, scanFile blocks after noting its path. Set it before start(); release() clears
    // it under the lock.
    bool hold = false;

    bool hasLibrary() const override { return library; }
    std::shared_ptr<const TrackTags> readTags(const std::string&) override { return nullptr; }
    void libSetFromTags(const std::string&, const TrackTags&) override {}
    // Hands out a copy, so a later libSave cannot alter a result already delivered.
    std::shared_ptr<const ScanResult> libLoad(const std::string& path) override {
        auto it = cache.find(path);
        return it == cache.end() ? nullptr : std::make_shared<ScanResult>(it->second);
    }
    void libSave(const std::string& path, const ScanResult& r) override {
        std::lock_guard<std::mutex> g(mu);
        saved.push_back(path);
        cache[path] = r;
    }
    // The path is noted and announced before the wait, so waitScanned can return while the
    // analysis is still held. Waiting gives up the lock, which release() needs. Broken paths throw
    // only after the hold ends.
    std::shared_ptr<const ScanResult> scanFile(const std::string& path, ScanFlags) override {
        std::unique_lock<std::mutex> lock(mu);
        scanned.push_back(path);
        entered.notify_all();
        released.wait(lock, [&] { return !hold; });
        if (broken.count(path)) throw Error("open " + path + ": unsupported format: .xyz");
        auto r = std::make_shared<ScanResult>();
        r->HasLUFS = true;
        r->LUFS = -10;
        // Nonzero, so that the result counts as usable while silence scanning is on.
        r->EndOffsetMs = 1000;
        r->Envelope = {0.5f, 0.5f};
        return r;
    }
    bool fileExists(const std::string& path) override { return !missing.count(path); }

    // True once n analyses have begun, finished or not; false if that takes longer than kPatience.
    bool waitScanned(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return entered.wait_for(lock, velmo::testing::kPatience, [&] { return scanned.size() >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mu);
            hold = false;
        }
        released.notify_all();
    }
    std::mutex mu;
    std::condition_variable entered, released;
};

class ScannerTask : public ::testing::Test {
protected:
    ScannerTask() : settings(defaultSettings()), svc(&settings) {}
    // The order matters: closing the requests lets the task end, and releasing the backend frees
    // an analysis that a failed test left held. Without the release, join would wait forever. The
    // task is not joinable if start() was never called.
    ~ScannerTask() override {
        requests.close();
        backend.release();
        if (task.joinable()) task.join();
    }
    void start() {
        task = std::thread([this] { runScanner({requests, results, started, enrichDone}, svc, backend); });
    }
    TrackRef next() {
        Select sel;
        TrackRef got;
        sel.recv(results, [&](TrackRef t) { got = std::move(t); });
        EXPECT_GE(sel.waitFor(velmo::testing::kPatience), 0) << "no result";
        return got;
    }
    Settings settings;
    service::dbusService svc;
    FakeBackend backend;
    Chan<ScanRequest> requests{32};
    Chan<TrackRef> results{4};
    Chan<std::string> started{4}, enrichDone{4};
    std::thread task;
};

} // namespace

TEST(CacheUsable, FlagsDecideWhatACachedResultMustHold) {
    // Satisfies every flag; each case below spoils at most one field of a fresh copy.
    ScanResult full;
    full.HasLUFS = true;
    full.BPM = 120;
    full.EndOffsetMs = 5000;
    full.Envelope = {1, 1};
    struct Case {
        const char* name;
        void (*change)(ScanResult&);
        ScanFlags flags;
        bool usable;
    };
    // The flags stand for loudness, tempo and silence, in that order. A missing value matters only
    // if its flag is on: BPM 0 is refused with {true, true, true} but accepted with {true, false,
    // true}. The envelope is required even with all three off.
    const std::vector<Case> cases = {
        {"complete", [](ScanResult&) {}, {true, true, true}, true},
        {"no loudness", [](ScanResult& r) { r.HasLUFS = false; }, {true, false, true}, false},
        {"no loudness, not asked", [](ScanResult& r) { r.HasLUFS = false; }, {false, false, true}, true},
        {"tempo 0 while tempo is on", [](ScanResult& r) { r.BPM = 0; }, {true, true, true}, false},
        {"tempo 0 while tempo is off", [](ScanResult& r) { r.BPM = 0; }, {true, false, true}, true},
        {"silence end 0 while silence is on", [](ScanResult& r) { r.EndOffsetMs = 0; }, {true, false, true}, false},
        {"silence end 0 while off", [](ScanResult& r) { r.EndOffsetMs = 0; }, {true, false, false}, true},
        {"no envelope, all off", [](ScanResult& r) { r.Envelope.clear(); }, {false, false, false}, false},
    };
    for (const auto& c : cases) {
        ScanResult r = full;
        c.change(r);
        EXPECT_EQ(cacheUsable(r, c.flags), c.usable) << c.name;
    }
}

TEST_F(ScannerTask, SamePathRequestsMergeIntoOneAnalysisAtTheLowerPriority) {
    backend.hold = true;
    start();
    requests.send({"/busy.flac", 0});
    // Once /busy.flac is being analysed, the next three requests have to wait together, which
    // gives the task something to merge and sort.
    ASSERT_TRUE(backend.waitScanned(1));
    requests.send({"/x.flac", 7});
    requests.send({"/other.flac", 5});
    // Joins the waiting request for the same path and lowers its priority from 7 to 2, which puts
    // it ahead of /other.flac at 5.
    requests.send({"/x.flac", 2});
    backend.release();
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) order.push_back(next()->Path);
    EXPECT_EQ(order, (std::vector<std::string>{"/busy.flac", "/x.flac", "/other.flac"}));
    // Four requests lead to three analyses and three results.
    EXPECT_EQ(backend.scanned.size(), 3u);
    EXPECT_FALSE(results.tryRecv().has_value());
}

TEST_F(ScannerTask, LibraryHitAnswersWithoutAnalysis) {
    ScanResult r;
    r.HasLUFS = true;
    r.LUFS = -8;
    r.EndOffsetMs = 900;
    r.Envelope = {0.1f, 0.2f};
    backend.cache["/hit.mp3"] = r;
    // Cached just like the other file but marked as gone, so the stored result must not be used.
    backend.cache["/gone.mp3"] = r;
    backend.missing.insert("/gone.mp3");
    start();
    requests.send({"/hit.mp3", 0});
    auto hit = next();
    auto hitScan = hit->Scan.load();
    ASSERT_TRUE(hitScan);
    EXPECT_EQ(hitScan->LUFS, -8);
    EXPECT_TRUE(backend.scanned.empty());
    EXPECT_FALSE(started.tryRecv().has_value()) << "no scan-started notice for a hit";

    requests.send({"/gone.mp3", 0});
    auto gone = next();
    EXPECT_EQ(backend.scanned, std::vector<std::string>{"/gone.mp3"});
    EXPECT_EQ(started.tryRecv(), "/gone.mp3");
    std::lock_guard<std::mutex> g(svc.mu);
    EXPECT_EQ(svc.stScanActive, 0);
}

TEST_F(ScannerTask, StaleCacheIsAnalysedAgainAndSaved) {
    ScanResult noSilence;
    noSilence.HasLUFS = true;
    noSilence.Envelope = {1, 1};  // silence end 0: not usable while silence scanning is on
    backend.cache["/a.flac"] = noSilence;
    start();
    requests.send({"/a.flac", 0});
    auto t = next();
    auto scan = t->Scan.load();
    ASSERT_TRUE(scan);
    // 1000 comes from scanFile; the stale entry held 0.
    EXPECT_EQ(scan->EndOffsetMs, 1000);
    EXPECT_EQ(backend.saved, std::vector<std::string>{"/a.flac"});
}

TEST_F(ScannerTask, FailureIsReportedAndNothingStored) {
    backend.broken.insert("/bad.xyz");
    start();
    requests.send({"/bad.xyz", 3});
    auto t = next();
    EXPECT_FALSE(t->Scan.load());
    EXPECT_EQ(t->ScanErr, "open /bad.xyz: unsupported format: .xyz");
    EXPECT_TRUE(backend.saved.empty());
    std::lock_guard<std::mutex> g(svc.mu);
    ASSERT_EQ(svc.stRecentErrors.size(), 1u);
    // Skips the nine characters of the "HH:MM:SS " prefix.
    EXPECT_EQ(svc.stRecentErrors[0].substr(9), "scan: /bad.xyz: open /bad.xyz: unsupported format: .xyz");
    EXPECT_EQ(svc.stScanActive, 0);
    EXPECT_EQ(svc.stScanCurrent, "");
}

TEST_F(ScannerTask, WithoutLibraryEveryRequestIsAnalysed) {
    backend.library = false;
    ScanResult r;
    r.HasLUFS = true;
    r.EndOffsetMs = 1;
    r.Envelope = {1, 1};
    backend.cache["/a.mp3"] = r;  // never consulted
    start();
    requests.send({"/a.mp3", 0});
    next();
    requests.send({"/a.mp3", 0});
    next();
    EXPECT_EQ(backend.scanned.size(), 2u);
    EXPECT_TRUE(backend.saved.empty());
}

TEST_F(ScannerTask, StatusShowsTheFileUnderAnalysis) {
    backend.hold = true;
    start();
    requests.send({"/one.flac", 0});
    ASSERT_TRUE(backend.waitScanned(1));
    // This request waits behind the held one, so the active count below stays at 1.
    requests.send({"/two.flac", 1});
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_EQ(svc.stScanActive, 1);
        EXPECT_EQ(svc.stScanCurrent, "/one.flac");
    }
    // Clears the hold for good, so the second file runs through without another release.
    backend.release();
    next();
    next();
}
