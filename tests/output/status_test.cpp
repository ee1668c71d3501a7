// The status page: the error list, the background fields and the counts of
// a real library database.
#include "control/status.h"
#include "core/json.h"
#include "library/library.h"
#include "output_fixture.h"

#include <ctime>
#include <regex>
#include <set>

using namespace velmo;
using namespace velmo::control;
using velmo::testing::TempHome;

namespace {

// googletest builds a new fixture for each test, so errors and background fields set on svc in one
// test do not show up in the next.
class Status : public ::testing::Test {
protected:
    Status() : settings(defaultSettings()), svc(&settings) {}

    // Member order matters: home is built first and destroyed last, and settings must exist before
    // svc, which is handed its address.
    TempHome home;
    Settings settings;
    service::dbusService svc;
};

// Gives local time as HH:MM:SS, the form that starts each reported error; its 8 characters and the
// terminator fit in buf.
std::string clockText(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

} // namespace

TEST_F(Status, IdleDaemonOnAnEmptyLibrary) {
    // Comparing the whole text also pins the key order and the absence of spaces.
    EXPECT_EQ(GetStatus(svc),
              R"({"enrichPhase":"","enrichQueued":0,"errors":[],"scanActive":0,"scanCurrent":"","scanPending":0,)"
              R"("scannedTracks":0,"totalTracks":0})");
}

TEST_F(Status, ElevenErrorsKeepTheTenLatestWithTheirTimes) {
    const std::time_t before = std::time(nullptr);
    for (int i = 1; i <= 11; ++i) svc.addStatusError("album \"X\": error " + std::to_string(i));
    const std::time_t after = std::time(nullptr);
    std::set<std::string> stamps;
    // A report may fall in any second from before to after, so each of them is accepted: 10:00:59
    // to 10:01:00 gives two stamps.
    for (std::time_t t = before; t <= after; ++t) stamps.insert(clockText(t));

    const json::Value v = json::parse(GetStatus(svc));
    const auto& errors = v.find("errors")->asArray();
    ASSERT_EQ(errors.size(), 10u);
    const std::regex line(R"((\d\d:\d\d:\d\d) album "X": error (\d+))");
    for (size_t i = 0; i < errors.size(); ++i) {
        std::smatch m;
        const std::string& e = errors[i].asString();
        ASSERT_TRUE(std::regex_match(e, m, line)) << e;
        // Index 0 must hold error 2 and index 9 error 11.
        EXPECT_EQ(m[2].str(), std::to_string(i + 2)) << "oldest first, the first one gone";
        EXPECT_TRUE(stamps.count(m[1].str())) << e << ": not the local time of the report";
    }
}

TEST_F(Status, BackgroundFieldsAndLibraryCounts) {
    {
        auto db = library::openLibrary();
        // Analysed, not analysed (no duration, zero duration), temporary
        // rows with and without a flag value, and the enrichment list.
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, duration_ms) VALUES ('/m/a.flac', 1, 200000)"));
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, duration_ms) VALUES ('/m/b.flac', 1, 1)"));
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime) VALUES ('/m/c.flac', 1)"));
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, duration_ms) VALUES ('/m/d.flac', 1, 0)"));
        ASSERT_TRUE(
            db->exec("INSERT INTO tracks (path, mtime, duration_ms, is_temp) VALUES ('/tmp/up.mp3', 1, 5000, 1)"));
        // The flag value 2 checks that a temporary row is recognised by more than the value 1.
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, is_temp) VALUES ('/tmp/up2.mp3', 1, 2)"));
        ASSERT_TRUE(db->exec("INSERT INTO enrich_queue (path, added_at) VALUES ('/m/a.flac', 1)"));
        ASSERT_TRUE(db->exec("INSERT INTO enrich_queue (path, added_at) VALUES ('/m/c.flac', 2)"));
    }
    // Pending (3) and active (1) differ so that swapped fields would show; the path checks that
    // quotes are escaped and ü passes unchanged.
    svc.setScanStatus(3, 1, "/m/ü \"x\".flac");
    svc.setEnrichPhase("lyrics: Song");
    svc.addStatusError("analysis failed");
    const std::string s = GetStatus(svc);
    // The text searched for is 11 characters long and the time after it 8. The time is taken from
    // the output because it can't be known beforehand.
    const std::string stamp = s.substr(s.find("\"errors\":[\"") + 11, 8);
    // The total of 4 is a, b, c and d; only a and b have a duration above zero, hence 2 scanned.
    // Counting temporary rows would give 6 and 3.
    EXPECT_EQ(s, R"({"enrichPhase":"lyrics: Song","enrichQueued":2,"errors":[")" + stamp +
                     R"( analysis failed"],"scanActive":1,"scanCurrent":"/m/ü \"x\".flac","scanPending":3,)"
                     R"("scannedTracks":2,"totalTracks":4})");

    svc.setScanStatus(0, 0, "");
    svc.setEnrichPhase("");
    // Clearing the phase leaves the queue count at 2, since that comes from the rows in
    // enrich_queue.
    EXPECT_NE(GetStatus(svc).find(R"("enrichPhase":"","enrichQueued":2,)"), std::string::npos);
}

TEST_F(Status, NoLibraryCountsZeroAndKeepsEveryKey) {
    // The data folder is a file: the library cannot be made.
    velmo::testing::spit(home.root + "/blocker", "x");
    ::setenv("XDG_DATA_HOME", (home.root + "/blocker").c_str(), 1);
    // The phase is held by svc, so it must still appear when the database counts fall back to
    // zero.
    svc.setEnrichPhase("rate-limited");
    EXPECT_EQ(GetStatus(svc),
              R"({"enrichPhase":"rate-limited","enrichQueued":0,"errors":[],"scanActive":0,"scanCurrent":"",)"
              R"("scanPending":0,"scannedTracks":0,"totalTracks":0})");
}
