// The lookups over a real library file, with the services played by a table
// of canned answers (the real HTTP path is covered by the integration test).
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "enrich/online.h"
#include "library/art.h"
#include "library/library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unistd.h>

using namespace velmo;
using namespace velmo::enrich;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// logHook has no access to the fixture, so the captured lines live at namespace scope. This mutex
// guards gLog wherever it is written, cleared or searched.
std::mutex gLogMu;
std::vector<std::string> gLog;
void logHook(const std::string& l) {
    std::lock_guard<std::mutex> g(gLogMu);
    gLog.push_back(l);
}

// Gives each test its own temporary directory, library and service object, and replaces Online's
// get with one that answers from table and records what was asked. Tests add tracks and answers,
// run one lookup step, then read the database, the service status, the log and the requests.
class Enrichment : public ::testing::Test {
protected:
    // svc receives the address of settings, so settings must stay declared before it: members are
    // built in declaration order and destroyed in reverse. Tests can then switch a setting later
    // and have the lookups see it.
    Enrichment() : settings(defaultSettings()), svc(&settings) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/velmo-enrich-XXXXXX";
        dir = mkdtemp(tmpl);
        db = library::openLibraryIn(dir);
        online.lrclibURL = "http://lyrics.test";
        online.audiodbURL = "http://meta.test";
        online.audiodbKey = "k1";
        online.artDir = dir + "/art";
        online.get = [this](const std::string& url, std::chrono::milliseconds timeout, size_t limit) {
            // Recorded before any match is tried, so a request without a canned answer still shows
            // up in the counts.
            requests.push_back({url, timeout, limit});
            // The map is walked in sorted order and the first matching prefix with answers wins. A
            // short prefix sorts before a longer one that extends it, so registering both would
            // hide the longer.
            for (auto& [prefix, answers] : table) {
                if (url.rfind(prefix, 0) != 0 || answers.empty()) continue;
                HttpResult r = answers.front();
                // The last answer stays for repeated use: a single 400 serves all three attempts
                // of the give-up test.
                if (answers.size() > 1) answers.pop_front();
                return r;
            }
            // Status 0 stands for a request that got no HTTP response at all, so an unmatched
            // address behaves like a lost network.
            return HttpResult{0, "", "GET " + url + ": Could not resolve host"};
        };
        // gLog outlives the fixture, so lines from the previous test must be dropped before the
        // hook starts adding new ones.
        std::lock_guard<std::mutex> g(gLogMu);
        gLog.clear();
        setLogHook(&logHook);
    }
    ~Enrichment() override {
        // The hook goes first, so nothing logged during teardown is captured; the library is then
        // closed before its directory is deleted.
        setLogHook(nullptr);
        db.reset();
        fs::remove_all(dir);
    }

    void track(const std::string& path, const std::string& title, const std::string& artist,
               const std::string& album, int64_t durationMs, int64_t addedAt, int temp = 0) {
        // A failed ASSERT here returns from track alone, not from the test that called it.
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, title, artist, album, duration_ms, is_temp) "
                             "VALUES (?, 1, ?, ?, ?, ?, ?)",
                             path, title, artist, album, durationMs, temp));
        // With addedAt 0 the track is in the library but not in the lyrics queue, which is enough
        // for the artist and album lookups.
        if (addedAt > 0) {
            ASSERT_TRUE(db->exec("INSERT INTO enrich_queue (path, added_at) VALUES (?, ?)", path, addedAt));
        }
    }
    void answer(const std::string& prefix, HttpResult r) { table[prefix].push_back(std::move(r)); }
    static HttpResult ok(std::string body) { return {200, std::move(body), ""}; }
    static HttpResult status(long s) { return {s, "", ""}; }

    int64_t count(const std::string& sql) {
        auto s = db->prepare(sql);
        // -1 tells a query that gave no row from a real count of 0.
        return s.step() ? s.int64(0) : -1;
    }
    bool queued(const std::string& path) {
        auto s = db->prepare("SELECT COUNT(*) FROM enrich_queue WHERE path = ?");
        s.bind(1, path);
        return s.step() && s.int64(0) == 1;
    }
    // "lrc|plain" of the row, NULLs as "-"; "none" without a row.
    std::string lyricsRow(const std::string& title, const std::string& artist, int64_t dur) {
        // A row with both columns NULL reads "-|-", meaning the lookup is settled without lyrics;
        // "none" means nothing was recorded. The duration is part of the key, so it has to match
        // as well.
        auto s = db->prepare(
            "SELECT COALESCE(lrc_text, '-'), COALESCE(plain_text, '-') FROM meta_lyrics "
            "WHERE title = ? AND artist = ? AND duration_ms = ?");
        s.bindAll(title, artist, dur);
        return s.step() ? s.text(0) + "|" + s.text(1) : "none";
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> g(svc.mu);
        std::vector<std::string> out;
        for (auto& e : svc.stRecentErrors) out.push_back(e.substr(9));  // without "HH:MM:SS "
        return out;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> g(gLogMu);
        for (auto& l : gLog)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The phase is still set after a lookup returns, which lets tests read here which title,
    // artist or album was just handled.
    std::string phase() {
        std::lock_guard<std::mutex> g(svc.mu);
        return svc.stEnrichPhase;
    }

    struct Request {
        std::string url;
        std::chrono::milliseconds timeout;
        size_t limit;
    };
    std::string dir;
    Settings settings;
    service::dbusService svc;
    library::LibraryPtr db;
    Online online;
    std::map<std::string, std::deque<HttpResult>> table;
    std::vector<Request> requests;
};

const std::string kLyricsPrefix = "http://lyrics.test/api/get?";

} // namespace

TEST(LyricsAddress, KeysInOrderDurationWithOneDecimalAndQueryEscapes) {
    Online o;
    o.lrclibURL = "http://h";
    // Keys are in alphabetical order. An empty album and a zero duration are left out, but an
    // empty artist is still sent. Durations are rounded, not cut: 999 ms gives 1.0, while 215350
    // ms gives 215.3 because the double nearest 215.35 lies just below it.
    const struct {
        const char *title, *artist, *album;
        int64_t ms;
        const char* want;
    } cases[] = {
        {"Song", "Band", "Disc", 215350, "http://h/api/get?album_name=Disc&artist_name=Band&duration=215.3&track_name=Song"},
        {"Song", "Band", "", 0, "http://h/api/get?artist_name=Band&track_name=Song"},
        {"Song", "", "", 999, "http://h/api/get?artist_name=&duration=1.0&track_name=Song"},
        {"Say \"Hi\" & go+on/off", "Beyoncé", "A B", 60000,
         "http://h/api/get?album_name=A+B&artist_name=Beyonc%C3%A9&duration=60.0&"
         "track_name=Say+%22Hi%22+%26+go%2Bon%2Foff"},
    };
    for (const auto& c : cases) EXPECT_EQ(lrclibURL(o, c.title, c.artist, c.album, c.ms), c.want) << c.title;
}

TEST(ScanInt, LeadingDigitsLikePercentD) {
    // Text without leading digits and a number too large both give 0, so a caller cannot tell them
    // from a real "0".
    const std::pair<const char*, int64_t> cases[] = {
        {"12", 12}, {" 2004", 2004}, {"10 tracks", 10}, {"-3", -3}, {"", 0}, {"abc", 0}, {"0", 0},
        {"99999999999999999999999", 0},
    };
    for (auto [in, want] : cases) EXPECT_EQ(scanInt(in), want) << in;
}

TEST_F(Enrichment, LyricsOutcomesByAnswer) {
    // Each case: one queued track, one answer; what is stored and what the
    // scanner is told.
    struct Case {
        const char* name;
        HttpResult answer;
        const char* row;  // "none": no row
        // True when the service and not the track was the trouble: the track stays in the queue to
        // be asked for again.
        bool keptQueued;
        std::chrono::seconds backoff;
        const char* error;  // status error, "" for none
    };
    // Two groups. A 200 with an unusable body, a 404 or a 403 settles the track: a row is stored,
    // the queue entry goes and the wait is 5 seconds. A 429, a 503 or no response stores nothing,
    // keeps the entry and waits 300 seconds.
    const std::vector<Case> cases = {
        {"timed", ok(R"({"syncedLyrics":"[00:01.00] One\n[00:02.50] Two","plainLyrics":"One\nTwo"})"),
         "[00:01.00] One\n[00:02.50] Two|One\nTwo", false, 5s, ""},
        {"plain only", ok(R"({"syncedLyrics":null,"plainLyrics":"Just words","id":7})"), "-|Just words", false, 5s, ""},
        {"synced without a valid line", ok(R"({"syncedLyrics":"[ar:X]","plainLyrics":"P"})"), "-|P", false, 5s, ""},
        {"not found", status(404), "-|-", false, 5s, ""},
        {"not JSON", ok("<html>oops</html>"), "-|-", false, 5s, "status 200: lrclib: decode"},
        {"JSON array", ok("[1,2]"), "-|-", false, 5s, "status 200: lrclib: decode"},
        {"number for a string", ok(R"({"syncedLyrics":5})"), "-|-", false, 5s, "status 200: lrclib: decode"},
        {"too large", {200, "", "GET x: body larger than 1048576 bytes"}, "-|-", false, 5s,
         "status 200: GET x: body larger than 1048576 bytes"},
        {"other refusal", status(403), "-|-", false, 5s, "status 403: lrclib: status 403"},
        {"rate limited", status(429), "none", true, 300s, "status 429: lrclib: status 429"},
        {"server error", status(503), "none", true, 300s, "status 503: lrclib: status 503"},
        {"no network", {0, "", "GET x: Could not resolve host: lrclib.net"}, "none", true, 300s,
         "status 0: GET x: Could not resolve host: lrclib.net"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/m/" + std::to_string(++n) + ".flac";
        // Lyrics are keyed by title, artist and duration, so each case needs a new title or it
        // would find the row of an earlier one.
        const std::string title = std::string("T") + std::to_string(n);
        track(path, title, "A", "", 1000, n);
        // The previous case's answer is still in the table, as the last one is never removed, and
        // would be served first.
        table.clear();
        answer(kLyricsPrefix, c.answer);
        svc.stRecentErrors.clear();
        NextOutcome out = enrichNext(db.get(), svc, online);
        // The path is returned just for a settled track; an empty one with a backoff means try
        // again later.
        EXPECT_EQ(out.path, c.keptQueued ? "" : path);
        EXPECT_EQ(out.backoff, c.backoff);
        EXPECT_EQ(lyricsRow(title, "A", 1000), c.row);
        EXPECT_EQ(queued(path), c.keptQueued);
        EXPECT_EQ(phase(), "lyrics: " + title);
        auto errs = errors();
        if (*c.error) {
            ASSERT_EQ(errs.size(), 1u);
            // Compared as a prefix, because the message may go on after the expected text.
            EXPECT_EQ(errs[0].rfind("lyrics \"" + title + "\": " + c.error, 0), 0u) << errs[0];
        } else {
            EXPECT_TRUE(errs.empty());
        }
        // A track left in the queue is older than the next case's and would be picked in its
        // place.
        if (c.keptQueued) db->exec("DELETE FROM enrich_queue WHERE path = ?", path);
    }
    EXPECT_EQ(requests.front().timeout, 10s);
    // 1 << 20 is 1048576, the byte limit named in the "too large" case.
    EXPECT_EQ(requests.front().limit, size_t{1} << 20);
    EXPECT_TRUE(logged("enricher: stored lyrics for \"T1\" (timed=2 lines, plain=true)"));
    EXPECT_TRUE(logged("enricher: rate limited, backing off 5 minutes"));
}

TEST_F(Enrichment, OldestTrackNeedingLyricsFirstAndPurgeWhenNoneLeft) {
    track("/m/new.flac", "New", "A", "", 0, 20);
    track("/m/old.flac", "Old", "A", "", 0, 10);
    track("/m/untitled.flac", "", "A", "", 0, 5);
    track("/m/has.flac", "Has", "A", "", 3000, 1);
    // This track has the oldest queue entry, so just its stored lyrics keep it from being asked
    // for first.
    storeLyrics(*db, "Has", "A", 3000, "", "words");
    // Embedded lyrics keyed by duration 0 do not match a track that has one.
    track("/m/embedded.flac", "Emb", "A", "", 4000, 30);
    storeLyrics(*db, "Emb", "A", 0, "", "embedded");
    // One 404 serves all three lookups. Each stores an empty row, which takes the track out of the
    // selection and lets the loop below end.
    answer(kLyricsPrefix, status(404));

    std::vector<std::string> order;
    for (;;) {
        NextOutcome out = enrichNext(db.get(), svc, online);
        if (out.path.empty()) {
            // An empty path with no backoff means there was nothing to do, unlike the empty path
            // with a wait after a refusal.
            EXPECT_EQ(out.backoff, 0s);
            break;
        }
        order.push_back(out.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/m/old.flac", "/m/new.flac", "/m/embedded.flac"}));
    EXPECT_EQ(lyricsRow("Emb", "A", 4000), "-|-");
    EXPECT_FALSE(queued("/m/has.flac")) << "purged: it has lyrics";
    EXPECT_TRUE(queued("/m/untitled.flac")) << "never selected, never purged";
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(Enrichment, BadRequestThreeTimesThenGivesUp) {
    track("/m/a.flac", "A \"song\"", "B", "", 1000, 1);
    answer(kLyricsPrefix, status(400));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        NextOutcome out = enrichNext(db.get(), svc, online);
        EXPECT_EQ(out.path, "");
        // A 400 counts against the track but keeps it queued for two tries. The third stores an
        // empty row and removes it, with the usual 5 second wait.
        EXPECT_EQ(out.backoff, 180s);
        EXPECT_TRUE(logged(fmt::format("enricher: rate limited (400), attempt {}/3, backing off 3 minutes", attempt)));
    }
    NextOutcome out = enrichNext(db.get(), svc, online);
    EXPECT_EQ(out.path, "/m/a.flac");
    EXPECT_EQ(out.backoff, 5s);
    EXPECT_TRUE(logged("enricher: giving up on \"A \\\"song\\\"\" after 3 attempts"));
    EXPECT_EQ(lyricsRow("A \"song\"", "B", 1000), "-|-");
    EXPECT_FALSE(queued("/m/a.flac"));
    EXPECT_EQ(errors().size(), 3u);
}

TEST_F(Enrichment, RateLimitKeepsTheAttemptCount) {
    track("/m/a.flac", "A", "B", "", 1000, 1);
    answer(kLyricsPrefix, status(429));
    enrichNext(db.get(), svc, online);
    // A 429 says nothing about the track itself, so it must not use up one of the three attempts
    // that a 400 does.
    EXPECT_EQ(count("SELECT attempts FROM enrich_queue"), 0);
}

TEST_F(Enrichment, SettingOffOrNoLibraryDoesNothing) {
    track("/m/a.flac", "A", "B", "C", 1000, 1);
    settings.EnrichLyrics = false;
    settings.EnrichMeta = false;
    EXPECT_EQ(enrichNext(db.get(), svc, online).backoff, 0s);
    EXPECT_FALSE(enrichArtist(db.get(), svc, online).did);
    EXPECT_FALSE(enrichAlbum(db.get(), svc, online).did);
    // Both settings go back on so that the null library alone accounts for the results below.
    settings.EnrichLyrics = settings.EnrichMeta = true;
    EXPECT_EQ(enrichNext(nullptr, svc, online).path, "");
    EXPECT_FALSE(enrichArtist(nullptr, svc, online).did);
    EXPECT_TRUE(requests.empty());
}

TEST_F(Enrichment, ArtistsThenAlbumsOncePerNameNeverTemporaryUploads) {
    track("/m/1.flac", "t", "Abba", "Gold", 1, 0);
    track("/m/2.flac", "t", "Abba", "Arrival", 1, 0);
    track("/m/3.flac", "t", "AC/DC", "Back in Black", 1, 0);
    track("/m/4.flac", "t", "Abba", "Gold", 1, 0);
    track("/tmp/up.flac", "t", "Uploader", "Temp", 1, 0, 1);
    track("/m/5.flac", "t", "", "Nameless", 1, 0);
    // Null lists count as an answer with nothing found. A row of NULLs is stored for each name, so
    // the name is not picked again and both loops end.
    answer("http://meta.test/", ok(R"({"artists":null,"album":null})"));
    std::vector<std::string> phases;
    MetaOutcome o;
    while ((o = enrichArtist(db.get(), svc, online)).did) phases.push_back(phase());
    while ((o = enrichAlbum(db.get(), svc, online)).did) phases.push_back(phase());
    // The order among artists and among albums is not fixed, so each group is sorted on its own;
    // that artists come first follows from the loops. "AC/DC" sorts before "Abba" because capital
    // C precedes small b.
    std::sort(phases.begin() + 0, phases.begin() + 2);
    std::sort(phases.begin() + 2, phases.end());
    EXPECT_EQ(phases, (std::vector<std::string>{"artist: AC/DC", "artist: Abba", "album: Arrival",
                                                "album: Back in Black", "album: Gold"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta_artists WHERE bio IS NULL AND image_url IS NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta_albums WHERE image_url IS NULL AND year IS NULL"), 3);
    // Two artists and three albums: the second "Gold", the temporary upload and the track without
    // an artist add no request.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].url.rfind("http://meta.test/api/v1/json/k1/search.php?s=", 0), 0u);
    bool sawAlbum = false;
    for (auto& r : requests)
        if (r.url == "http://meta.test/api/v1/json/k1/searchalbum.php?s=AC%2FDC&a=Back+in+Black") sawAlbum = true;
    EXPECT_TRUE(sawAlbum);
}

TEST_F(Enrichment, AlbumFirstElementNumbersAndCover) {
    track("/m/1.flac", "t", "Band", "Disc", 1, 0);
    answer("http://meta.test/api/v1/json/k1/searchalbum.php",
           ok(R"({"album":[{"strAlbumThumb":"http://img.test/c.png","strDescriptionEN":"Good",
                 "intTotalTracks":"12 songs","intYearReleased":"0"},{"strAlbumThumb":"http://img.test/other"}]})"));
    // The eight bytes of the PNG signature, followed by filler.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    answer("http://img.test/c.png", ok(png));
    MetaOutcome o = enrichAlbum(db.get(), svc, online);
    EXPECT_TRUE(o.did);
    EXPECT_EQ(o.backoff, 0s);
    auto s = db->prepare("SELECT image_url, description, track_count, year IS NULL FROM meta_albums");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(0), "http://img.test/c.png");
    EXPECT_EQ(s.text(1), "Good");
    // The leading number of "12 songs" is kept, as scanInt reads it.
    EXPECT_EQ(s.int64(2), 12);
    EXPECT_EQ(s.int64(3), 1) << "year 0 is stored as NULL";
    const std::string cover = online.artDir + "/" + library::albumMetaArtStem("Band", "Disc") + ".png";
    EXPECT_EQ(readFile(cover), png);
    EXPECT_EQ(requests.back().timeout, 30s);
    // Pictures get more room than lyrics answers: 30 seconds and 20 MiB against 10 seconds and 1
    // MiB.
    EXPECT_EQ(requests.back().limit, size_t{20} << 20);
    EXPECT_TRUE(logged("enricher: stored album \"Disc\" (art=true desc=true)"));
    for (auto& e : fs::directory_iterator(online.artDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file left";
}

TEST_F(Enrichment, CachedCoverIsNotDownloadedAgain) {
    track("/m/1.flac", "t", "Band", "Disc", 1, 0);
    makeDirs(online.artDir);
    // The cached copy ends in .jpg and is found by its stem, the artist and album joined by an
    // underscore.
    const std::string cached = online.artDir + "/" + library::metaArtStem("Band_Disc") + ".jpg";
    writeFileAtomic(cached, "old");
    answer("http://meta.test/", ok(R"({"album":[{"strAlbumThumb":"http://img.test/c.jpg"}]})"));
    EXPECT_TRUE(enrichAlbum(db.get(), svc, online).did);
    // The picture address has no canned answer, but a download attempt would still be recorded and
    // make this 2.
    ASSERT_EQ(requests.size(), 1u) << "only the metadata request";
    EXPECT_EQ(readFile(cached), "old");
}

TEST_F(Enrichment, ArtistAnswersByKind) {
    struct Case {
        const char* name;
        HttpResult answer;
        // Unlike the lyrics lookup, a 200 with an unreadable body reports no status error here; it
        // stores a row with a NULL bio, as an empty list does.
        bool row;            // a row was written
        const char* bio;     // "-" for NULL
        const char* error;   // status error, "" for none
        std::chrono::seconds backoff;
    };
    const std::vector<Case> cases = {
        {"found", ok(R"({"artists":[{"strBiographyEN":"Born","strArtistThumb":"http://img.test/a.jpg"}]})"), true,
         "Born", "", 0s},
        {"empty array", ok(R"({"artists":[]})"), true, "-", "", 0s},
        {"wrong shape", ok(R"({"artists":{"x":1}})"), true, "-", "", 0s},
        {"number for a string", ok(R"({"artists":[{"strBiographyEN":12}]})"), true, "-", "", 0s},
        {"not JSON", ok("nope"), true, "-", "", 0s},
        {"not found", status(404), true, "-", "audiodb: status 404", 0s},
        {"server error", status(500), false, "", "audiodb: status 500", 300s},
        {"no network", {0, "", "GET x: Connection refused"}, false, "", "GET x: Connection refused", 300s},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ampersand and quotes take the name through URL, log and file name handling at once.
        const std::string artist = "Artist & \"" + std::to_string(++n) + "\"";
        track("/m/" + std::to_string(n), "t", artist, "", 1, 0);
        table.clear();
        answer("http://meta.test/", c.answer);
        answer("http://img.test/", ok("\xff\xd8jpeg"));
        svc.stRecentErrors.clear();
        MetaOutcome o = enrichArtist(db.get(), svc, online);
        // did says that a name was tried, not that it succeeded, so it is true even for the server
        // error and the lost network.
        EXPECT_TRUE(o.did);
        EXPECT_EQ(o.backoff, c.backoff);
        auto s = db->prepare("SELECT COALESCE(bio, '-') FROM meta_artists WHERE artist = ?");
        s.bind(1, artist);
        ASSERT_EQ(s.step(), c.row);
        if (c.row) {
            EXPECT_EQ(s.text(0), c.bio);
        }
        auto errs = errors();
        if (*c.error) {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0], "artist " + quote(artist) + ": " + c.error);
        } else {
            EXPECT_TRUE(errs.empty()) << errs[0];
        }
        // A name that failed for want of the service stays to be asked again.
        if (!c.row) db->exec("INSERT INTO meta_artists (artist) VALUES (?)", artist);
    }
    // Artist pictures carry an "artist_" prefix in their stem. The first case alone supplies a
    // picture address, so its name is the one checked.
    EXPECT_FALSE(library::findArt(online.artDir + "/" + library::metaArtStem("artist_Artist & \"1\"")).empty());
    EXPECT_TRUE(logged("enricher: stored artist \"Artist & \\\"1\\\"\" (bio=true art=true)"));
}

TEST_F(Enrichment, FailedDownloadKeepsTheAddressWithoutACopy) {
    track("/m/1.flac", "t", "Band", "Disc", 1, 0);
    answer("http://meta.test/", ok(R"({"album":[{"strAlbumThumb":"http://img.test/gone.jpg"}]})"));
    answer("http://img.test/", status(404));
    EXPECT_TRUE(enrichAlbum(db.get(), svc, online).did);
    // The address is stored although the download failed; art=false in the log refers to the
    // missing local copy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta_albums WHERE image_url = 'http://img.test/gone.jpg'"), 1);
    EXPECT_TRUE(library::findArt(online.artDir + "/" + library::metaArtStem("Band_Disc")).empty());
    EXPECT_TRUE(logged("enricher: stored album \"Disc\" (art=false desc=false)"));
}
