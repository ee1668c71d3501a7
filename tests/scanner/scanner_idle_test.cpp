// The scanner's idle step on a fake clock: lookups in their order, the
// pause each asks for, and requests that end any pause at once.
#include "common/waiting.h"
#include "core/select.h"
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace velmo;
using namespace velmo::scanner;
using namespace std::chrono_literals;

namespace {

// Scripted lookups: each call takes the next outcome of its kind (none left:
// nothing to do) and is written down.
class ScriptedBackend : public ScannerBackend {
public:
    std::deque<enrich::MetaOutcome> artists, albums;
    std::deque<enrich::NextOutcome> lyrics;

    bool hasLibrary() const override { return true; }
    std::shared_ptr<const TrackTags> readTags(const std::string&) override { return nullptr; }
    void libSetFromTags(const std::string&, const TrackTags&) override {}
    std::shared_ptr<const ScanResult> libLoad(const std::string&) override { return nullptr; }
    void libSave(const std::string&, const ScanResult&) override {}
    std::shared_ptr<const ScanResult> scanFile(const std::string& path, ScanFlags) override {
        note("scan " + path);
        return std::make_shared<ScanResult>();
    }
    bool fileExists(const std::string&) override { return true; }
    enrich::MetaOutcome enrichArtist(service::dbusService&) override { return take(artists, "artist"); }
    enrich::MetaOutcome enrichAlbum(service::dbusService&) override { return take(albums, "album"); }
    enrich::NextOutcome enrichNext(service::dbusService&) override { return take(lyrics, "lyrics"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mu);
        return calls_;
    }

private:
    template <class T>
    T take(std::deque<T>& q, const char* what) {
        note(what);
        std::lock_guard<std::mutex> g(mu);
        if (q.empty()) return {};
        T v = q.front();
        q.pop_front();
        return v;
    }
    void note(std::string s) {
        std::lock_guard<std::mutex> g(mu);
        calls_.push_back(std::move(s));
    }
    std::mutex mu;
    std::vector<std::string> calls_;
};

class IdleStep : public ::testing::Test {
protected:
    IdleStep() : settings(defaultSettings()), svc(&settings) {}
    ~IdleStep() override {
        requests.close();
        if (task.joinable()) task.join();
    }
    void start() {
        task = std::thread([this] { runScanner({requests, results, started, enrichDone}, svc, backend, clock); });
    }
    // The pause the task is parked in now, after the calls so far.
    Duration parkedFor() {
        EXPECT_TRUE(clock.waitParked(task.get_id())) << "the task never paused";
        for (const auto& p : clock.parks())
            if (p.at == clock.now() && p.until != TimePoint::max()) return p.until - p.at;  // not the test's own wait
        return Duration::zero();
    }
    std::string phase() {
        std::lock_guard<std::mutex> g(svc.mu);
        return svc.stEnrichPhase;
    }
    std::vector<std::string> callsSince(size_t& seen) {
        auto all = backend.calls();
        std::vector<std::string> out(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return out;
    }

    velmo::testing::ParkingClock clock;
    Settings settings;
    service::dbusService svc;
    ScriptedBackend backend;
    Chan<ScanRequest> requests{32};
    Chan<TrackRef> results{4};
    Chan<std::string> started{4}, enrichDone{4};
    std::thread task;
};

using Calls = std::vector<std::string>;

} // namespace

TEST_F(IdleStep, ArtistsThenAlbumsThenLyricsEachFollowedByItsPause) {
    backend.artists = {{true, 0s}, {true, 0s}};
    backend.albums = {{true, 0s}};
    backend.lyrics = {{"/a.flac", 5s}, {"", 180s}};
    size_t seen = 0;
    start();

    EXPECT_EQ(parkedFor(), 5s);
    EXPECT_EQ(callsSince(seen), Calls{"artist"});
    EXPECT_EQ(phase(), "");
    clock.advance(5s);
    EXPECT_EQ(parkedFor(), 5s);
    EXPECT_EQ(callsSince(seen), Calls{"artist"});
    clock.advance(5s);
    EXPECT_EQ(parkedFor(), 5s);
    EXPECT_EQ(callsSince(seen), (Calls{"artist", "album"}));
    clock.advance(5s);

    // A completed lyrics lookup: offered to the queue task, "rate-limited"
    // through the 5 s pause that follows every lookup.
    EXPECT_EQ(parkedFor(), 5s);
    EXPECT_EQ(callsSince(seen), (Calls{"artist", "album", "lyrics"}));
    EXPECT_EQ(enrichDone.tryRecv(), "/a.flac");
    EXPECT_EQ(phase(), "rate-limited");
    clock.advance(5s);

    EXPECT_EQ(parkedFor(), 180s);
    EXPECT_EQ(phase(), "rate-limited");
    EXPECT_FALSE(enrichDone.tryRecv().has_value()) << "a refused lookup completed nothing";
    clock.advance(180s);

    // Nothing left: the long idle wait, phase cleared.
    EXPECT_EQ(parkedFor(), 30s);
    EXPECT_EQ(callsSince(seen), (Calls{"artist", "album", "lyrics", "artist", "album", "lyrics"}));
    EXPECT_EQ(phase(), "");
}

TEST_F(IdleStep, ARequestEndsEveryPauseAtOnceAndIsServedFirst) {
    backend.lyrics = {{"", 300s}};
    size_t seen = 0;
    start();
    EXPECT_EQ(parkedFor(), 300s);
    callsSince(seen);
    EXPECT_EQ(phase(), "rate-limited");

    const uint64_t pausedIn = clock.lastPark(task.get_id());
    requests.send({"/wanted.flac", 3});  // the clock does not move
    Select sel(clock);
    TrackRef got;
    sel.recv(results, [&](TrackRef t) { got = std::move(t); });
    ASSERT_GE(sel.wait(), 0);
    EXPECT_EQ(got->Path, "/wanted.flac");
    EXPECT_EQ(phase(), "") << "the pause is over";
    // Then the idle step again, from the top; now the 30 s wait, cut short
    // too. The task may still be on its way out of the old pause when the
    // result arrives, and the clock stands still: only a park after the one
    // the request ended is the new pause.
    ASSERT_TRUE(clock.waitParkedAfter(task.get_id(), pausedIn)) << "the task never paused again";
    EXPECT_EQ(parkedFor(), 30s);
    EXPECT_EQ(callsSince(seen), (Calls{"scan /wanted.flac", "artist", "album", "lyrics"}));
    requests.send({"/next.flac", 0});
    ASSERT_GE(sel.wait(), 0);
    EXPECT_EQ(got->Path, "/next.flac");
}

TEST_F(IdleStep, UnreachableMetadataServicePausesFiveMinutes) {
    backend.artists = {{true, 300s}};
    start();
    EXPECT_EQ(parkedFor(), 300s);
    EXPECT_EQ(phase(), "rate-limited");
    clock.advance(300s);
    EXPECT_EQ(parkedFor(), 30s);
    EXPECT_EQ(phase(), "");
}
