// The sibling application's downloads: a generated home folder with its
// download folder, metadata cache and cover cache; the hard links made in
// the art cache; adding a download to the library and the queue.
#include "control/sonrid.h"
#include "core/json.h"
#include "library/art.h"
#include "library/library.h"
#include "output_fixture.h"
#include "queue/queue.h"

#include <map>
#include <sys/stat.h>
#include <thread>

using namespace velmo;
using namespace velmo::control;
using namespace std::chrono_literals;
using velmo::testing::LogCapture;
using velmo::testing::slurp;
using velmo::testing::spit;
using velmo::testing::TempHome;
namespace fs = std::filesystem;

namespace {

// A track's key is the number in the download's name, so track_42_a.opus finds "42", and idAlbum
// leads on to the cover address. Several records are odd on purpose: 7 has a JSON number and "abc"
// where decimal strings are expected, 8 names an album that is not listed, 11 has an album with an
// empty address, and 100 has a negative duration.
const char* const kCache = R"({
  "tracks": {
    "42": {"idAlbum": "A1", "strTrack": "Answer", "strArtist": "Band", "strAlbum": "First",
           "intTrackNumber": "2", "intDuration": "215000", "strGenre": "Rock"},
    "7": {"idAlbum": "A1", "strTrack": "Seven", "strArtist": "Band", "strAlbum": "First",
          "intTrackNumber": 3, "intDuration": "abc"},
    "100": {"idAlbum": "A2", "strTrack": "L'été \"live\"", "strArtist": "Émile", "strAlbum": "Été",
            "intTrackNumber": "1", "intDuration": "-5"},
    "3": {"idAlbum": "A3", "strTrack": "Three", "strArtist": "Band", "strAlbum": "Second",
          "intTrackNumber": "1", "intDuration": "1000", "extra": {"x": [1, 2]}},
    "8": {"idAlbum": "A404", "strTrack": "Eight", "strArtist": "Alpha", "strAlbum": null, "intTrackNumber": null},
    "11": {"idAlbum": "A5", "strTrack": "Eleven", "strArtist": "Band", "strAlbum": "First", "intTrackNumber": "1"}
  },
  "albums": {
    "A1": {"strAlbumThumb": "https://img.example/covers/first.jpg", "strAlbum": "First"},
    "A2": {"strAlbumThumb": "https://img.example/covers/été 2.jpg"},
    "A3": {"strAlbumThumb": "https://img.example/covers/second.jpg"},
    "A5": {"strAlbumThumb": ""}
  },
  "version": 3
})";

// Each test gets its own home folder, service and command channel. Calls under test read the
// folders through HOME and the XDG variables, and what they queue arrives in cmds, where a test
// can take it out or hand it to a real queue loop.
class Sonrid : public ::testing::Test {
protected:
    // Members are built in the order of their declaration. home comes before settings, svc and
    // ctl, so HOME and the XDG variables already point at the temporary folder when those are
    // made.
    Sonrid() : settings(defaultSettings()), svc(&settings), ctl(svc, pool) {
        downloads = home.home + "/Music/tarnel";
        coverDir = home.home + "/.cache/zq.orvane/sonrid";
        // This lies under the home folder although TempHome points XDG_DATA_HOME somewhere else:
        // the sibling's cache is looked up from HOME.
        metaFile = home.home + "/.local/share/zq.orvane/sonrid/audiodb_cache.json";
        artDir = home.home + "/.cache/zq.orvane/velmo/art";
        // svc holds a plain pointer to the channel, so cmds has to outlive every send made through
        // it.
        svc.QueueCmdCh = &cmds;
    }
    // cmds is destroyed before pool, as it is declared later. Waiting here lets running jobs
    // finish while the channel and the service still exist.
    ~Sonrid() override { pool.waitIdle(); }

    // The content is no valid audio. Listing works from file names and the metadata cache.
    void download(const std::string& name) { spit(downloads + "/" + name, "OggS not really"); }
    void sibling() {
        // Of these eleven files six are listed. 42 has two files and track_42_a.opus is the one
        // that appears, 9 has no record, and the last three do not match the pattern
        // track_NUMBER_REST.opus.
        for (const char* n : {"track_42_a.opus", "track_42_b.opus", "track_7_x.opus", "track_100_l'été \"live\".opus",
                              "track_9_nometa.opus", "track_3_z.opus", "track_8_q.opus", "track_11_e.opus",
                              "notes.txt", "track_5.opus", "track_6_y.ogg"})
            download(n);
        spit(metaFile, kCache);
        // Just two covers are written. second.jpg is left out, so track 3 has to keep its web
        // address.
        spit(coverDir + "/first.jpg", "JPEG first");
        spit(coverDir + "/été 2.jpg", "JPEG ete");
    }
    // Path -> content and modification time of every file of the sibling's.
    std::map<std::string, std::string> siblingFiles() {
        std::map<std::string, std::string> out;
        for (const std::string& dir : {downloads, coverDir, fs::path(metaFile).parent_path().string()}) {
            // The directory iterator throws for a folder that does not exist.
            if (!fs::exists(dir)) continue;
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                struct stat st{};
                ::lstat(e.path().c_str(), &st);
                // The modification time goes down to nanoseconds, so rewriting a file with the
                // same content would show up as well.
                out[e.path()] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                                (e.is_regular_file() ? slurp(e.path()) : std::string("(dir)"));
            }
        }
        return out;
    }

    LogCapture log;
    TempHome home;
    Settings settings;
    service::dbusService svc;
    JobPool pool{"test", 1};
    Control ctl;
    // Eight commands fit. The test of a full queue fills exactly that many.
    Chan<QueueCmd> cmds{8};
    std::string downloads, coverDir, metaFile, artDir;
};

// A missing file gives 0. The tests compare a link with a cover known to exist, so a link that was
// not made shows up as a difference.
ino_t inode(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST_F(Sonrid, DownloadsWithTitlesAndCovers) {
    sibling();
    // Making a hard link changes the cover's link count and status time but not its modification
    // time, so this snapshot still has to match at the end.
    const auto before = siblingFiles();
    // Eleven downloads, two covers and the metadata cache make 14. The three folders themselves
    // are not entries.
    ASSERT_EQ(before.size(), 14u);
    const std::string first = artDir + "/son_first.jpg", ete = artDir + "/son_été 2.jpg";
    // The list runs by artist, album and track number. Within Band and First that gives Seven (0),
    // Eleven (1), Answer (2). Seven is at 0 because its track number is a JSON number and not a
    // string. Second follows First, and Émile comes last.
    const std::string want =
        "[" + std::string(R"({"path":")") + downloads +
        R"(/track_8_q.opus","title":"Eight","artist":"Alpha","album":"","trackNum":0,"duration":0,"artUrl":""},)" +
        R"({"path":")" + downloads +
        R"(/track_7_x.opus","title":"Seven","artist":"Band","album":"First","trackNum":0,"duration":0,"artUrl":")" +
        first + R"("},)" + R"({"path":")" + downloads +
        R"(/track_11_e.opus","title":"Eleven","artist":"Band","album":"First","trackNum":1,"duration":0,"artUrl":""},)" +
        R"({"path":")" + downloads +
        R"(/track_42_a.opus","title":"Answer","artist":"Band","album":"First","trackNum":2,"duration":215000,"artUrl":")" +
        first + R"("},)" + R"({"path":")" + downloads +
        R"(/track_3_z.opus","title":"Three","artist":"Band","album":"Second","trackNum":1,"duration":1000,)" +
        R"("artUrl":"https://img.example/covers/second.jpg"},)" + R"({"path":")" + downloads +
        R"(/track_100_l'été \"live\".opus","title":"L'été \"live\"","artist":"Émile","album":"Été","trackNum":1,)" +
        R"("duration":-5,"artUrl":")" + ete + R"("}])";
    // The home folder's own quotes are escaped in every path.
    auto escaped = [](std::string s) {
        // Quotes alone need a backslash here. The é in the home folder's name appears in the JSON
        // as it is.
        std::string out;
        for (char c : s) {
            if (c == '"') out += '\\';
            out += c;
        }
        return out;
    };
    std::string w = want;
    // The art paths lie under the home folder too, so this covers path and artUrl alike. Moving i
    // past the inserted text keeps the search from starting inside it again.
    for (size_t i = 0; (i = w.find(home.home, i)) != std::string::npos;) {
        w.replace(i, home.home.size(), escaped(home.home));
        i += escaped(home.home).size();
    }
    EXPECT_EQ(GetSonridTracks(), w);

    // The links are the sibling's files themselves, made once and then
    // reused as they are.
    EXPECT_EQ(inode(first), inode(coverDir + "/first.jpg"));
    EXPECT_EQ(inode(ete), inode(coverDir + "/été 2.jpg"));
    // If the second call deleted the link and wrote a copy in its place, the inode would differ
    // from this one.
    const ino_t linked = inode(first);
    EXPECT_EQ(GetSonridTracks(), w);
    EXPECT_EQ(inode(first), linked);
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(artDir)) made.push_back(e.path().filename());
    // A directory is read in no fixed order, so the names are sorted before the comparison. Two
    // tracks share first.jpg and still lead to one link.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"son_first.jpg", "son_été 2.jpg"}));

    // Nothing of the sibling's changed.
    EXPECT_EQ(siblingFiles(), before);
}

TEST_F(Sonrid, AnEarlierLinkIsReusedEvenWhenItDiffers) {
    sibling();
    // The file takes the name the link would get. Reuse goes by that name and not by content, so a
    // cover that the sibling changes later is not picked up while the old file is there.
    spit(artDir + "/son_first.jpg", "linked long ago");
    const json::Value list = json::parse(GetSonridTracks());
    std::vector<std::string> linked;
    for (const auto& e : list.asArray())
        if (e.find("artUrl")->asString() == artDir + "/son_first.jpg") linked.push_back(e.find("title")->asString());
    EXPECT_EQ(linked, (std::vector<std::string>{"Seven", "Answer"}));
    EXPECT_EQ(slurp(artDir + "/son_first.jpg"), "linked long ago");
    // A write through a hard link would have changed the sibling's own cover.
    EXPECT_EQ(slurp(coverDir + "/first.jpg"), "JPEG first");
}

TEST_F(Sonrid, CoversThatCannotBeCachedImages) {
    fs::create_directories(coverDir + "/sub");
    spit(coverDir + "/cover.png", "PNG");
    struct Case {
        std::string address, want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"https://img.example/covers/..", "https://img.example/covers/.."},
        {"https://img.example/covers/.", "https://img.example/covers/."},
        {"https://img.example/covers/", "https://img.example/covers/"},
        {"https://img.example/sub", "https://img.example/sub"},  // a folder, not an image
        {"https://img.example/missing.jpg", "https://img.example/missing.jpg"},
        {"cover.png", artDir + "/son_cover.png"},  // no folder part at all
    };
    for (const auto& c : cases) EXPECT_EQ(sonridCover(c.address), c.want) << c.address;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(artDir)) made.push_back(e.path().filename());
    // The failed cases leave nothing behind in the art cache, not even a partly made file.
    EXPECT_EQ(made, std::vector<std::string>{"son_cover.png"});
    EXPECT_TRUE(fs::is_directory(coverDir + "/sub"));
}

TEST_F(Sonrid, BadOrMissingSiblingFiles) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string want;
        // A part of the one line that must be logged. Empty means that nothing at all may be
        // logged.
        std::string logged;
    };
    const std::string two = "track_42_a.opus";
    // "null" and "[]" are different results. "null" comes when downloads match and the cache is
    // readable, but none has a record: track_42_a.opus against a cache that knows only "1". A
    // cache that is the JSON value null counts as one without records. No matching download, or a
    // missing or unusable cache, gives "[]".
    const std::vector<Case> cases = {
        {"nothing there", [] {}, "[]", ""},
        {"no cache", [&] { download(two); }, "[]", ""},
        {"undecodable cache",
         [&] {
             download(two);
             spit(metaFile, R"({"tracks": {"42": )");
         },
         "[]", "dbus: sonrid cache"},
        {"tracks not an object",
         [&] {
             download(two);
             spit(metaFile, R"({"tracks": ["42"]})");
         },
         "[]", "\"tracks\" is not an object"},
        {"title not a string",
         [&] {
             download(two);
             spit(metaFile, R"({"tracks": {"42": {"strTrack": 5}}})");
         },
         "[]", "track \"42\": \"strTrack\" is not a string"},
        {"cache not an object",
         [&] {
             download(two);
             spit(metaFile, "[1]");
         },
         "[]", "not a JSON object"},
        {"download folder is a file",
         [&] {
             spit(metaFile, kCache);
             spit(downloads, "not a folder");
         },
         "[]", "Not a directory"},
        {"no download matches",
         [&] {
             // The cache is good here, and each name fails for its own reason: no second
             // underscore, the wrong ending, and a capital T.
             spit(metaFile, kCache);
             download("track_5.opus");
             download("track_42_a.ogg");
             download("Track_42_a.opus");
         },
         "[]", ""},
        {"every download without a record",
         [&] {
             spit(metaFile, R"({"tracks": {"1": {"strTrack": "One"}}})");
             download(two);
         },
         "null", ""},
        {"null cache",
         [&] {
             spit(metaFile, "null");
             download(two);
         },
         "null", ""},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, the sibling's files as well as the art cache.
        fs::remove_all(home.home);
        fs::create_directories(home.home);
        // Has to come before the call under test, so that the count below covers this case alone.
        LogCapture::clear();
        c.setUp();
        EXPECT_EQ(GetSonridTracks(), c.want) << c.name;
        if (c.logged.empty()) {
            // The message after << is built only when the check fails, so front() is not called on
            // an empty list.
            EXPECT_TRUE(LogCapture::lines().empty()) << c.name << ": " << LogCapture::lines().front();
        } else {
            EXPECT_EQ(LogCapture::count(c.logged), 1u) << c.name;
        }
    }
}

TEST(SonridNumber, OnlyDecimalStrings) {
    struct Case {
        json::Value v;
        int64_t want;
    };
    // The whole string has to be a decimal number with at most one sign. Values at the ends of the
    // int64 range are kept, and one past the upper end, 9223372036854775808, gives 0 and not the
    // largest value. JSON numbers give 0 too, even a whole 3.
    const std::vector<Case> cases = {
        {"3", 3},
        {"-3", -3},
        {"+4", 4},
        {"007", 7},
        {"215000", 215000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"99999999999999999999", 0},
        {" 3", 0},
        {"3 ", 0},
        {"3.0", 0},
        {"0x10", 0},
        {"+-3", 0},
        {"-", 0},
        {"", 0},
        {"abc", 0},
        {3, 0},
        {3.5, 0},
        {nullptr, 0},
        {true, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sonridNumber(&c.v), c.want) << json::write(c.v);
    // A null pointer gives 0 as well.
    EXPECT_EQ(sonridNumber(nullptr), 0);
}

TEST_F(Sonrid, AddWritesTheRowAndQueuesWithoutAutoplayFlag) {
    settings.NoAutoplay = true;
    const std::string path = downloads + "/track_100_l'été \"live\".opus";
    download("track_100_l'été \"live\".opus");
    // Whole seconds in the past, so the stored mtime can be compared exactly and cannot be
    // confused with the time of the test run. The second entry is the modification time.
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    {
        auto db = library::openLibrary();
        // A row that no add below concerns. Its album is checked later to show that an update
        // touches its own path alone.
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, title, album, track_num, duration_ms) "
                             "VALUES ('/m/other.flac', 5, 'Other', 'Kept', 4, 1000)"));
    }
    struct Row {
        int64_t mtime;
        std::string title, artist, album, trackNum, duration;
    };
    // NULL columns come back as the text NULL, which keeps them apart from an empty string or a 0.
    // A missing row gives mtime -1, because 0 is a real result for a file that is gone.
    auto row = [](const std::string& p) {
        auto db = library::openLibrary();
        auto st = db->prepare(
            "SELECT mtime, COALESCE(title,'NULL'), COALESCE(artist,'NULL'), COALESCE(album,'NULL'), "
            "COALESCE(track_num,'NULL'), COALESCE(duration_ms,'NULL') FROM tracks WHERE path=?");
        st.bind(1, p);
        if (!st.step()) return Row{-1, "", "", "", "", ""};
        return Row{st.int64(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)};
    };

    // The empty album and the duration of 0 are stored as NULL, while track number 1 is stored as
    // given.
    AddSonridTrack(ctl, path, "L'été \"live\"", "Émile", "", 1, 0);
    Row r = row(path);
    EXPECT_EQ(r.mtime, 1600000000);
    EXPECT_EQ(r.title, "L'été \"live\"");
    EXPECT_EQ(r.artist, "Émile");
    EXPECT_EQ(r.album, "NULL");
    EXPECT_EQ(r.trackNum, "1");
    EXPECT_EQ(r.duration, "NULL");

    // A second add overwrites the metadata, empties included, and keeps the row.
    AddSonridTrack(ctl, path, "", "", "Été", 0, 215000);
    r = row(path);
    EXPECT_EQ(r.mtime, 1600000000);
    EXPECT_EQ(r.title, "NULL");
    EXPECT_EQ(r.artist, "NULL");
    EXPECT_EQ(r.album, "Été");
    EXPECT_EQ(r.trackNum, "NULL");
    EXPECT_EQ(r.duration, "215000");
    EXPECT_EQ(row("/m/other.flac").album, "Kept");

    // A file that is gone: time 0, still queued.
    AddSonridTrack(ctl, downloads + "/gone.opus", "Gone", "", "", 0, 0);
    // 0 shows that the row was written; without a row this would be -1.
    EXPECT_EQ(row(downloads + "/gone.opus").mtime, 0);

    // The same path is expected twice: a repeated add is queued again and not merged with the
    // first, and the order of the adds is kept.
    for (const std::string& p : {path, path, downloads + "/gone.opus"}) {
        auto c = cmds.tryRecv();
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->Type, QueueCmdAdd);
        EXPECT_EQ(c->Payload, QueuePayload(p));
        EXPECT_FALSE(c->NoAutoplay) << "played even under NoAutoplay";
        EXPECT_FALSE(c->RestoreSession);
    }
    EXPECT_FALSE(cmds.tryRecv().has_value());
    // An enrichment entry written by a background job would otherwise appear only after the count.
    pool.waitIdle();
    auto db = library::openLibrary();
    auto st = db->prepare("SELECT COUNT(*) FROM enrich_queue");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0) << "no enrichment entry";
}

TEST_F(Sonrid, AddQueuesEvenWithoutLibraryAndNeverWaitsForTheQueue) {
    // An ordinary file is used as the data folder, so no library can be created below it and
    // opening it fails.
    spit(home.root + "/blocker", "x");
    ::setenv("XDG_DATA_HOME", (home.root + "/blocker").c_str(), 1);
    AddSonridTrack(ctl, "/m/a.opus", "A", "", "", 0, 0);
    // The failure is logged with the path and is not thrown at the caller.
    EXPECT_EQ(LogCapture::count("dbus: AddSonridTrack \"/m/a.opus\": "), 1u);
    EXPECT_EQ(cmds.tryRecv()->Payload, QueuePayload(std::string("/m/a.opus")));

    // A full command queue drops the add at once.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(cmds.trySend({QueueCmdNext, {}}));
    AddSonridTrack(ctl, "/m/b.opus", "B", "", "", 0, 0);
    // Reaching this line is part of the check, since a blocking send would never return: nobody
    // reads from cmds here.
    EXPECT_EQ(cmds.size(), 8u);
    // Without a channel the add has nowhere to go, and the call still has to return normally.
    svc.QueueCmdCh = nullptr;
    AddSonridTrack(ctl, "/m/c.opus", "C", "", "", 0, 0);
}

TEST_F(Sonrid, AddedDownloadPlaysFromIdleEvenWithNoAutoplay) {
    settings.NoAutoplay = true;
    Chan<PlayerCmd> player{16};
    Chan<PlayerEvent> events{4};
    Chan<ScanRequest> scanReq{32};
    Chan<TrackRef> scanResults{4};
    Chan<std::string> scanStart{4}, enrichDone{4};
    // The thread works on the channels above by reference, so it has to be joined before they go
    // out of scope.
    std::thread task([&] {
        queue::runQueue({cmds, player, events, scanReq, scanResults, scanStart, enrichDone}, svc, queue::QueueHooks{});
    });
    // Reads everything the queue has sent to the player, skips commands other than Play and keeps
    // the latest Play. It is empty if none arrives in time.
    auto nextPlay = [&]() -> std::optional<PlayArgs> {
        std::optional<PlayArgs> got;
        velmo::testing::eventually([&] {
            while (auto c = player.tryRecv())
                if (c->Type == PlayerCmdPlay) got = std::get<PlayArgs>(c->Payload);
            return got.has_value();
        });
        return got;
    };

    // The ordinary add honours the setting: loaded, paused.
    const std::string other = downloads + "/other.opus", son = downloads + "/track_42_a.opus";
    download("other.opus");
    download("track_42_a.opus");
    ctl.AddTrack(other);
    auto first = nextPlay();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Current->Path, other);
    EXPECT_TRUE(first->StartPaused);

    // Brings the queue back to idle. Otherwise the download would be lined up behind the loaded
    // track and no new Play would be sent.
    ctl.ClearAll();
    AddSonridTrack(ctl, son, "Answer", "Band", "First", 2, 215000);
    auto played = nextPlay();
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(played->Current->Path, son);
    // settings.NoAutoplay is still true, as the paused first track shows. The flag carried by the
    // command itself is what makes the difference.
    EXPECT_FALSE(played->StartPaused);

    // Closing the channel ends runQueue, so it has to come before the join, which would otherwise
    // wait forever.
    cmds.close();
    task.join();
}
