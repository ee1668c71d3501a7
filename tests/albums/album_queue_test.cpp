// Playing and appending albums through a real command queue, the album
// list's counting rules on rows written directly, and every operation on an
// empty or unusable library.
#include "../common/waiting.h"
#include "album_library.h"
#include "control/library_ops.h"
#include "core/error.h"

#include <memory>

using namespace velmo;
using namespace velmo::albumtest;

namespace {

// Rows come back ordered by path, not in the order they were queued, so expected lists have to go
// through sorted() before they are compared.
std::vector<std::string> enrichQueue(library::Library& db) {
    std::vector<std::string> out;
    library::Stmt q = db.prepare("SELECT path FROM enrich_queue ORDER BY path");
    while (q.step()) out.push_back(q.text(0));
    return out;
}

// Takes its argument by value, so the caller's vector keeps its play order while the copy is
// sorted to match the ORDER BY in enrichQueue.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(Collection, PlayAlbumAtStartIndexAndNoAutoplay) {
    // Northern Lights plays dawn, untitled, dusk, bonus (glow is hidden);
    // Greatest Hits by Alpha has three tracks, its upload among them.
    const std::vector<std::string> northern = {dawn, untitled, dusk, bonus};
    // Playback order again: the upload comes last, at index 2.
    const std::vector<std::string> hits = {alpha1, alpha2, upload};
    struct Case {
        const char* what;
        std::string album, key;
        const std::vector<std::string>* paths;
        bool noAutoplay;
        // Zero-based and counted over the visible tracks only. In Northern Lights, 2 means dusk,
        // because the hidden glow takes no index.
        int64_t start;
        std::vector<std::string> after;  // what follows the clear and the adds
    };
    // An index outside the album falls back to the first track. With autoplay no play-at is needed
    // for that, since the first add already starts it; under NoAutoplay every add is paused, so an
    // explicit play-at 0 has to follow.
    const std::vector<Case> cases = {
        {"first track, autoplay: the first add plays it", "Northern Lights", "Aurora Ensemble", &northern, false, 0, {}},
        {"later track, autoplay", "Northern Lights", "Aurora Ensemble", &northern, false, 2, {"play-at 2"}},
        {"last track, autoplay", "Northern Lights", "Aurora Ensemble", &northern, false, 3, {"play-at 3"}},
        {"just past the end, autoplay", "Northern Lights", "Aurora Ensemble", &northern, false, 4, {}},
        {"5 on a 3-track album: plays from the first", "Greatest Hits", "Alpha", &hits, false, 5, {}},
        {"negative, autoplay", "Northern Lights", "Aurora Ensemble", &northern, false, -1, {}},
        {"first track, NoAutoplay: play-at 0 starts the paused entry", "Northern Lights", "Aurora Ensemble",
         &northern, true, 0, {"play-at 0"}},
        {"last track, NoAutoplay", "Greatest Hits", "Alpha", &hits, true, 2, {"play-at 2"}},
        // Outside the album under NoAutoplay: the first track, still played.
        {"past the end, NoAutoplay", "Greatest Hits", "Alpha", &hits, true, 3, {"play-at 0"}},
        {"negative, NoAutoplay", "Greatest Hits", "Alpha", &hits, true, -1, {"play-at 0"}},
    };
    // Each case gets its own rig and so its own commands, but all of them write to the same
    // library file, which the enrichment check after the loop relies on.
    for (const auto& c : cases) {
        ControlRig rig;
        rig.setNoAutoplay(c.noAutoplay);
        const auto got =
            describeAll(rig.sent([&] { control::PlayAlbumAt(rig.ctl, c.album, c.key, c.start); }));
        // For the case "later track, autoplay" this builds clear, add dawn, add untitled, add
        // dusk, add bonus, play-at 2. The whole list is compared, so an extra, missing or
        // reordered command fails the case.
        std::vector<std::string> want = {"clear"};
        for (const auto& p : *c.paths) want.push_back("add " + p + (c.noAutoplay ? " paused" : ""));
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(got, want) << c.what;
    }
    // The played tracks were queued for enrichment, the hidden one not.
    auto lib = db();
    std::vector<std::string> all = northern;
    all.insert(all.end(), hits.begin(), hits.end());
    // Six cases play Northern Lights and four play Greatest Hits, yet just 4 + 3 = 7 rows are
    // expected: queuing a path again must not add a second row.
    EXPECT_EQ(enrichQueue(*lib), sorted(all));
}

// The title and the key must both match. Northern Lights with the key Alpha finds nothing,
// although each of the two exists in the library.
TEST_F(Collection, PlayAlbumAtOfNothingPlayable) {
    struct Case {
        const char* what;
        std::string album, key;
        bool noAutoplay;
    };
    // An unknown album, and an album whose every track is hidden, leave the
    // user's queue alone rather than replace it by nothing.
    for (const Case& c : std::vector<Case>{{"unknown album", "No Such Album", "Nobody", false},
                                           {"unknown album, NoAutoplay", "No Such Album", "Nobody", true},
                                           {"every track hidden", "Hidden Gems", "Zed", true},
                                           {"title with another album's key", "Northern Lights", "Alpha", false}}) {
        ControlRig rig;
        rig.setNoAutoplay(c.noAutoplay);
        // Empty means that not even a clear was sent; a clear on its own would wipe what the user
        // is listening to.
        EXPECT_TRUE(rig.sent([&] { control::PlayAlbumAt(rig.ctl, c.album, c.key, 0); }).empty()) << c.what;
    }
    auto lib = db();
    EXPECT_TRUE(enrichQueue(*lib).empty());
}

TEST_F(Collection, AddAlbumTracksAppendsWithoutClearing) {
    for (bool noAutoplay : {false, true}) {
        ControlRig rig;
        rig.setNoAutoplay(noAutoplay);
        const std::string flag = noAutoplay ? " paused" : "";
        // The exact comparison also shows that neither a clear nor a play-at is sent, in either
        // autoplay mode.
        EXPECT_EQ(describeAll(rig.sent([&] { control::AddAlbumTracks(rig.ctl, "Northern Lights", "Aurora Ensemble"); })),
                  (std::vector<std::string>{"add " + dawn + flag, "add " + untitled + flag, "add " + dusk + flag,
                                            "add " + bonus + flag}));
    }
    {
        ControlRig rig;
        EXPECT_TRUE(rig.sent([&] { control::AddAlbumTracks(rig.ctl, "Hidden Gems", "Zed"); }).empty());
    }
    {
        ControlRig rig;
        // An empty key is matched literally, not as a wildcard: it selects neither Alpha's nor
        // Beta's Greatest Hits.
        EXPECT_TRUE(rig.sent([&] { control::AddAlbumTracks(rig.ctl, "Greatest Hits", ""); }).empty());
    }
    auto lib = db();
    // The loop appended the album twice, but each path is listed once.
    EXPECT_EQ(enrichQueue(*lib), sorted({dawn, untitled, dusk, bonus}));

    // Without a command queue nothing is sent, but the tracks still go to
    // the enrichment list.
    ControlRig rig;
    rig.svc.QueueCmdCh = nullptr;
    control::AddAlbumTracks(rig.ctl, "Greatest Hits", "Beta");
    // The work runs on the pool, so the table may be read only once the pool is idle.
    rig.pool.waitIdle();
    EXPECT_EQ(enrichQueue(*lib), sorted({dawn, untitled, dusk, bonus, beta1}));
    EXPECT_EQ(rig.cmds.size(), 0u);
    // PlayAlbumAt does nothing at all then.
    control::PlayAlbumAt(rig.ctl, "Greatest Hits", "Alpha", 1);
    rig.pool.waitIdle();
    // Still the four Northern Lights tracks and beta1. Had this call queued its album, alpha1,
    // alpha2 and upload would make it eight.
    EXPECT_EQ(enrichQueue(*lib).size(), 5u);
}

TEST_F(TempHome, ALongAlbumWaitsForRoomInTheCommandQueue) {
    // Twelve tracks, three hidden: clear, nine adds and a play-at are more
    // than the queue's eight places. Nothing may be dropped.
    auto lib = db();
    std::vector<std::string> visible;
    for (int i = 1; i <= 12; ++i) {
        const std::string path = "/music/long/" + std::to_string(100 + i) + ".flac";
        // Hides tracks 4, 8 and 12, which leaves nine visible ones with indexes 0 to 8.
        const bool hidden = i % 4 == 0;
        ASSERT_TRUE(lib->exec("INSERT INTO tracks (path, mtime, album, artist, track_num, hidden) VALUES (?, 0, ?, ?, ?, ?)",
                              path, "Long", "Band", i, hidden ? 1 : 0));
        if (!hidden) visible.push_back(path);
    }
    ControlRig rig;
    rig.setNoAutoplay(true);
    // Index 8 is the last visible track. The call has to return before all 11 commands are sent,
    // because this same thread drains the queue further down.
    control::PlayAlbumAt(rig.ctl, "Long", "Band", 8);
    // The feed fills the queue (but the two places it leaves to the user's
    // commands) and then waits for room.
    ASSERT_TRUE(velmo::testing::eventually([&] { return rig.cmds.size() == 6; }));
    std::vector<std::string> got;
    // Each poll empties the queue, which makes room for the feed to go on; got keeps its contents
    // between polls until 1 + 9 + 1 = 11 commands have arrived.
    ASSERT_TRUE(velmo::testing::eventually([&] {
        while (auto c = rig.cmds.tryRecv()) got.push_back(describe(*c));
        return got.size() >= 11;
    }));
    rig.pool.waitIdle();
    // Checked after the pool is idle, so a surplus twelfth command could not arrive late and go
    // unnoticed.
    EXPECT_FALSE(rig.cmds.tryRecv().has_value());
    std::vector<std::string> want = {"clear"};
    for (const auto& p : visible) want.push_back("add " + p + " paused");
    want.push_back("play-at 8");
    EXPECT_EQ(got, want);
}

TEST_F(TempHome, TrackCountAndHiddenFlagOfAnAlbum) {
    struct Row {
        // An unset optional is stored as NULL, which differs from a stored empty string; the cases
        // below use both.
        std::optional<std::string> artist, albumArtist;
        int hidden = 0;
        std::optional<int> trackTotal;
        int isTemp = 0;
    };
    auto rows = [](int n, Row r) { return std::vector<Row>(static_cast<size_t>(n), r); };
    auto join = [](std::vector<Row> a, const std::vector<Row>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string expected;  // GetAlbums of the album "A"
    };
    // The track count is the greater of the visible rows and the greatest track total. In the
    // first case 8 + 1 = 9 rows are visible and the total is 10, so 10 is listed; in the second
    // the total is 0, so the 9 visible rows count.
    const std::vector<Case> cases = {
        {"12 rows, 3 hidden, greatest track total 10",
         join(join(rows(8, {"X", {}, 0, {}}), rows(1, {"X", {}, 0, 10})), rows(3, {"X", {}, 1, 4})),
         R"([{"album":"A","albumKey":"X","artist":"X","albumArtist":"","tracks":10,"hidden":false}])"},
        {"12 rows, 3 hidden, track total 0", join(rows(9, {"X", {}, 0, 0}), rows(3, {"X", {}, 1, {}})),
         R"([{"album":"A","albumKey":"X","artist":"X","albumArtist":"","tracks":9,"hidden":false}])"},
        {"every row hidden: listed, hidden", rows(3, {"X", {}, 1, {}}),
         R"([{"album":"A","albumKey":"X","artist":"X","albumArtist":"","tracks":0,"hidden":true}])"},
        {"an empty album artist gives way to the artist",
         join(rows(1, {"X", "", 0, {}}), rows(1, {"Y", "X", 0, {}})),
         R"([{"album":"A","albumKey":"X","artist":"","albumArtist":"X","tracks":2,"hidden":false}])"},
        {"no artist and an empty one are one artist, the key empty",
         join(rows(1, {{}, {}, 0, {}}), rows(1, {"", "", 0, {}})),
         R"([{"album":"A","albumKey":"","artist":"","albumArtist":"","tracks":2,"hidden":false}])"},
        {"uploads are not listed", rows(2, {"X", {}, 0, {}, 1}), "null"},
        {"empty library", {}, "null"},
    };
    for (const auto& c : cases) {
        auto lib = db();
        // The cases share one library file, so rows of the previous case must go first.
        ASSERT_TRUE(lib->exec("DELETE FROM tracks"));
        int n = 0;
        for (const auto& r : c.rows) {
            ASSERT_TRUE(lib->exec("INSERT INTO tracks (path, mtime, album, artist, album_artist, hidden, track_total, "
                                  "is_temp) VALUES (?, 0, 'A', ?, ?, ?, ?, ?)",
                                  "/m/" + std::to_string(n++), r.artist, r.albumArtist, r.hidden, r.trackTotal,
                                  r.isTemp));
        }
        // GetAlbums is given no handle and opens the library by itself, so the test lets go of its
        // own first.
        lib.reset();
        EXPECT_EQ(control::GetAlbums(), c.expected) << c.what;
    }
}

TEST_F(TempHome, AnUnusableLibrary) {
    spoilLibrary();
    // A library that cannot be read gives "[]", while one that is readable but has no rows gives
    // "null", as AnEmptyLibrary expects. Callers can tell the two apart.
    EXPECT_EQ(control::GetAlbums(), "[]");
    EXPECT_EQ(control::GetAlbumTracks("Album", "Artist"), "[]");
    EXPECT_EQ(control::GetEnvelope("/music/a.flac"), "[]");
    ControlRig rig;
    // The methods that only write succeed without effect.
    control::SetTrackHidden("/music/a.flac", 1);
    // Takes the key before the title, the reverse of RescanAlbumTags and AddAlbumTracks.
    control::SetAlbumHidden("Artist", "Album", 1);
    control::RescanAlbumTags("Album", "Artist");
    // Appending says why it cannot; playing leaves the queue alone.
    try {
        control::AddAlbumTracks(rig.ctl, "Album", "Artist");
        // Records a failure without throwing, so the handler below cannot swallow it.
        ADD_FAILURE() << "AddAlbumTracks succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "open " + dataDir() + "/library.db: prepare: file is not a database");
    }
    EXPECT_TRUE(rig.sent([&] { control::PlayAlbumAt(rig.ctl, "Album", "Artist", 0); }).empty());
    // A rescan still asks the scanner.
    control::RescanTrack(rig.ctl, "/music/a.flac");
    // Read without waiting for the pool: the request must already be in the channel when
    // RescanTrack returns.
    auto req = rig.scans.tryRecv();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Path, "/music/a.flac");
}

TEST_F(TempHome, ALibraryFolderThatCannotBeMade) {
    // A regular file stands where a parent directory is needed, so creating the data folder
    // beneath it has to fail.
    writeFileAtomic(root + "/plain-file", "x");
    ::setenv("XDG_DATA_HOME", (root + "/plain-file/data").c_str(), 1);
    EXPECT_EQ(control::GetAlbums(), "[]");
    EXPECT_EQ(control::GetAlbumTracks("", ""), "[]");
    ControlRig rig;
    // The failure reaches the caller as an Error here too, whereas the two getters above turn it
    // into "[]".
    EXPECT_THROW(control::AddAlbumTracks(rig.ctl, "Album", "Artist"), Error);
}

TEST_F(TempHome, AnEmptyLibrary) {
    EXPECT_EQ(control::GetAlbums(), "null");
    EXPECT_EQ(control::GetAlbumTracks("Album", "Artist"), "null");
    // An unknown path gives "[]" for the envelope even in a working library, so unlike the album
    // getters this result does not tell a failure from missing data.
    EXPECT_EQ(control::GetEnvelope("/music/a.flac"), "[]");
}
