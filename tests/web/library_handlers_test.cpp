/*
 * Calls the library handlers directly, without the route table, and compares whole answers:
 * status, content type and body. Browsing and art work on real files and links under root, where
 * setRoots() decides which folders may be browsed; lyrics and albums work on rows that the tests
 * insert through db(). Current track and settings are shared with the handlers under svc.mu, and
 * queued tracks arrive as commands that the tests receive or drain. spoilLibrary() makes library
 * requests fail, so it comes after the reads that need the data.
 */
#include "web/library_handlers.h"

#include "library/art.h"
#include "library_web_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace velmo;
using namespace velmo::web;
using namespace velmo::webtest;
namespace fs = std::filesystem;

namespace {

// A test must call makeMusic() before it uses music, which is empty until then. browse() and art()
// put the path straight into the query list, so no URL decoding takes part.
class LibraryViews : public WebFixture {
protected:
    // root/music: a.MP3, b.txt, .hidden.mp3, list.m3u8, CD1/ (with x.flac),
    // a link to CD1 and a link to a folder outside; root/music2 and
    // root/secret beside it.
    void makeMusic() {
        music = root + "/music";
        writeText(music + "/a.MP3", "");
        writeText(music + "/b.txt", "");
        writeText(music + "/.hidden.mp3", "");
        writeText(music + "/list.m3u8", "");
        writeText(music + "/CD1/x.flac", "");
        writeText(root + "/music2/y.mp3", "");
        writeText(root + "/secret/z.mp3", "");
        fs::create_directory_symlink(music + "/CD1", music + "/cdlink");
        fs::create_directory_symlink(root + "/secret", music + "/out");
        // Only music is a root. The two folders beside it exist so that a refusal cannot be
        // mistaken for a missing folder.
        setRoots({music});
    }
    Answer browse(const std::string& path) {
        Request r = request("GET", "/browse");
        // An empty path leaves the parameter out, as a first visit would; art() in contrast sends
        // it empty.
        if (!path.empty()) r.query.emplace_back("path", path);
        return answer(handleBrowse(ctl, r));
    }
    Answer art(const std::string& path) {
        Request r = request("GET", "/art");
        r.query.emplace_back("path", path);
        return answer(handleArt(ctl, r));
    }
    // Joins the text without escaping, so it suits only names and paths that JSON can hold
    // unchanged.
    static std::string entry(const std::string& name, const std::string& path, bool isDir) {
        return R"({"name":")" + name + R"(","path":")" + path + R"(","isDir":)" + (isDir ? "true" : "false") + "}";
    }

    std::string music;
};

TEST_F(LibraryViews, MusicPathsAnswerTheSettingUnchanged) {
    EXPECT_EQ(answer(handleMusicPaths(ctl, request("GET", "/musicpaths"))), okJson("[]"));
    {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.MusicPaths = {{"/m", "local", "Mine"}, {"/card", "sd", "<SD> & co"}};
    }
    EXPECT_EQ(answer(handleMusicPaths(ctl, request("POST", "/musicpaths"))),
              okJson(R"([{"path":"/m","type":"local","label":"Mine"},)"
                   R"({"path":"/card","type":"sd","label":"\u003cSD\u003e \u0026 co"}])"));
}

// In a listing, dot files, other file types and links to folders are left out, and the extension
// may be in any letter case. The root has no ".." entry, so a client is not led above it, while a
// subfolder has one that names its parent.
TEST_F(LibraryViews, BrowseListsPlayableEntriesOfTheRootsOnly) {
    // Without roots there is no default folder to fall back to. Once makeMusic() has set one, the
    // same request lists it.
    EXPECT_EQ(browse(""), text(400, "no path")) << "no roots";
    makeMusic();
    const std::string rootList = "[" + entry("CD1", music + "/CD1", true) + "," + entry("a.MP3", music + "/a.MP3", false) +
                                 "," + entry("list.m3u8", music + "/list.m3u8", false) + "]";
    const std::string cd1List =
        "[" + entry("..", music, true) + "," + entry("x.flac", music + "/CD1/x.flac", false) + "]";
    // The roots are checked before the folder is opened: a missing folder inside gives 404 with
    // the system's reason, a missing one outside gives the same 403 as an existing one. "/music2"
    // must fail although its text begins with "/music", so whole path parts have to be compared.
    // The lengths 7 and 10 keep the zero byte and what follows it in the string; without them the
    // first would just be "/CD1", which can be listed.
    struct Case {
        std::string path;
        Answer want;
    } cases[] = {
        {"", okJson(rootList)},
        {music, okJson(rootList)},
        {music + "/", okJson(rootList)},
        {music + "/CD1", okJson(cd1List)},
        {music + "/CD1/../CD1/.", okJson(cd1List)},
        {music + "/CD1/..", okJson(rootList)},
        // A link to a folder inside the roots is browsed under its own name.
        {music + "/cdlink", okJson("[" + entry("..", music, true) + "," +
                                 entry("x.flac", music + "/cdlink/x.flac", false) + "]")},
        {music + "/none", text(404, "open " + music + "/none: No such file or directory")},
        {music + "/a.MP3", text(404, "open " + music + "/a.MP3: Not a directory")},
        // Outside: climbing up, a sibling that shares the prefix, a link out,
        // a missing folder outside.
        {root, text(403, "outside music folders")},
        {music + "/..", text(403, "outside music folders")},
        {music + "/CD1/../../secret", text(403, "outside music folders")},
        {root + "/music2", text(403, "outside music folders")},
        {music + "/out", text(403, "outside music folders")},
        {music + "/out/", text(403, "outside music folders")},
        {root + "/nothing", text(403, "outside music folders")},
        {"/", text(403, "outside music folders")},
        {"/etc", text(403, "outside music folders")},
        {"music", text(403, "outside music folders")},
        {music + std::string("/CD1\0/x", 7), text(404, "open " + music + std::string("/CD1\0/x", 7) + ": Invalid argument")},
        {root + std::string("/secret\0/x", 10), text(403, "outside music folders")},
    };
    for (const auto& c : cases) EXPECT_EQ(browse(c.path), c.want) << c.path;
}

// A root may itself be a link, so both its own name and the real folder count as inside. The ".."
// entry keeps whichever spelling the request used. The dot file is there only to create the folder
// and does not show up in the listing.
TEST_F(LibraryViews, BrowseOfAnEmptyFolderAndOfALinkedRoot) {
    writeText(root + "/real/empty/.keep", "");
    fs::create_directory_symlink(root + "/real", root + "/linked");
    setRoots({root + "/linked"});
    EXPECT_EQ(browse(""), okJson("[" + entry("empty", root + "/linked/empty", true) + "]"));
    EXPECT_EQ(browse(root + "/linked/empty"), okJson("[" + entry("..", root + "/linked", true) + "]"));
    EXPECT_EQ(browse(root + "/real/empty"), okJson("[" + entry("..", root + "/real", true) + "]"))
        << "the same folder by its real path";
}

TEST_F(LibraryViews, BrowseOfAnUnreadableFolderInsideTheRoots) {
    // The permission bits do not stop root, so the folder would open and the expected error would
    // not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    makeMusic();
    fs::create_directory(music + "/locked");
    fs::permissions(music + "/locked", fs::perms::none);
    EXPECT_EQ(browse(music + "/locked"), text(404, "open " + music + "/locked: Permission denied"));
    // Gives the rights back so that a recursive removal can open the folder. The check above is an
    // EXPECT, so this line runs even when it fails.
    fs::permissions(music + "/locked", fs::perms::owner_all);
}

// What counts is where a path ends after links and ".." are resolved: alias.jpg leads to another
// cache file and is served, leak.jpg leads out of the cache and is not.
TEST_F(LibraryViews, ArtServesCacheFilesOnly) {
    const std::string cache = library::artCacheDir();
    // The content has a zero byte in it to show that the body is not cut there. The explicit
    // lengths, 8 and 6, keep it in the string.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01rest", 6);
    writeText(cache + "/1234abcd.png", png);
    writeText(cache + "/sub/x.jpg", "jpeg");
    writeText(root + "/secret.jpg", "secret");
    fs::create_symlink(root + "/secret.jpg", cache + "/leak.jpg");
    fs::create_symlink(cache + "/sub/x.jpg", cache + "/alias.jpg");
    fs::create_directory(cache + "/folder.jpg");

    // Keeps the full response, because the Answer used for comparison holds no headers.
    const Response ok = handleArt(ctl, [&] {
        Request r = request("GET", "/art");
        r.query.emplace_back("path", cache + "/1234abcd.png");
        return r;
    }());
    EXPECT_EQ(answer(ok), (Answer{200, "image/jpeg", png}));
    // 86400 seconds is one day, during which a browser may reuse the picture without asking again.
    EXPECT_EQ(ok.headers, (Fields{{"Cache-Control", "max-age=86400"}}));

    // Missing, forbidden, folder and empty paths share this one answer, so a caller cannot learn
    // from it which files exist outside the cache.
    const Answer missing = text(404, "404 page not found");
    struct Case {
        std::string path;
        Answer want;
    } cases[] = {
        {cache + "/sub/x.jpg", {200, "image/jpeg", "jpeg"}},
        {cache + "/alias.jpg", {200, "image/jpeg", "jpeg"}},
        {cache + "/sub/../1234abcd.png", {200, "image/jpeg", png}},
        {"", missing},
        {cache + "/none.jpg", missing},
        {cache + "/folder.jpg", missing},
        {cache, missing},
        {cache + "/../art/../../secret.jpg", missing},
        {cache + "/leak.jpg", missing},
        {root + "/secret.jpg", missing},
        {"/etc/passwd", missing},
        {cache + std::string("/1234abcd.png\0x", 15), missing},
    };
    for (const auto& c : cases) EXPECT_EQ(art(c.path), c.want) << c.path;
}

// With a path, title, artist and duration come from the tracks table; without one, from the
// current track. Both then pick the lyrics row with the nearest duration.
TEST_F(LibraryViews, LyricsOfAPathOrOfTheCurrentTrack) {
    {
        auto d = db();
        ASSERT_TRUE(d->exec("INSERT INTO tracks (path, mtime, title, artist, duration_ms) VALUES "
                            "('/m/song.flac', 1, 'Song', 'Band', 240000), ('/m/plain.flac', 1, 'Words', '', 0), "
                            "('/m/none.flac', 1, 'Quiet', 'Band', 1000)"));
        // Each song tests one shape of lyrics: two durations to choose from, plain text only, and
        // a row with no text at all. The "near" text also has a line without a time tag, which
        // must be dropped.
        ASSERT_TRUE(d->exec("INSERT INTO meta_lyrics (title, artist, duration_ms, lrc_text, plain_text) VALUES "
                            "('Song', 'Band', 200000, '[00:01.00] far', 'far'), "
                            "('Song', 'Band', 241000, '[00:01.50] near <b>\n[00:02.00]two\nbad line', 'near'), "
                            "('Words', '', 5000, '', 'one\n\ntwo'), "
                            "('Quiet', 'Band', 1000, NULL, NULL)"));
    }
    auto lyrics = [&](const std::string& path) {
        Request r = request("GET", "/lyrics");
        if (!path.empty()) r.query.emplace_back("path", path);
        return answer(handleLyrics(ctl, r));
    };
    EXPECT_EQ(lyrics(""), okJson(R"({"title":"","artist":"","timed":[]})")) << "nothing plays";
    // 240000 is closer to 241000 than to 200000, so "near" wins. Its first tag, 00:01.50, becomes
    // 1500 ms, and the space after the tag is trimmed.
    EXPECT_EQ(lyrics("/m/song.flac"),
              okJson(R"({"title":"Song","artist":"Band","timed":[{"ms":1500,"text":"near \u003cb\u003e"},)"
                   R"({"ms":2000,"text":"two"}],"plain":"near"})"));
    EXPECT_EQ(lyrics("/m/plain.flac"), okJson(R"({"title":"Words","artist":"","timed":[],"plain":"one\n\ntwo"})"));
    // The row exists but has no text: timed stays an empty list, and the plain key is left out,
    // not sent empty.
    EXPECT_EQ(lyrics("/m/none.flac"), okJson(R"({"title":"Quiet","artist":"Band","timed":[]})"));
    // An unknown path is not an error; the page gets an empty result it can show.
    EXPECT_EQ(lyrics("/m/unknown.flac"), okJson(R"({"title":"","artist":"","timed":[]})"));
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stTitle = "Song";
        svc.stArtist = "Band";
        // 205000 is 5000 from the first row and 36000 from the second, so now "far" is chosen.
        svc.stDuration = 205000;
    }
    EXPECT_EQ(lyrics(""), okJson(R"({"title":"Song","artist":"Band","timed":[{"ms":1000,"text":"far"}],"plain":"far"})"));
    // Must be the last step, as no lyrics can be read afterwards. The error text is not fixed, so
    // it only has to be there.
    spoilLibrary();
    const Answer broken = lyrics("");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.contentType, "text/plain; charset=utf-8");
    EXPECT_FALSE(broken.body.empty());
}

class Albums : public WebFixture {
protected:
    void SetUp() override {
        auto d = db();
        // (path, title, artist, album, year, disc, track, duration, hidden, temp)
        ASSERT_TRUE(d->exec(R"(INSERT INTO tracks (path, mtime, title, artist, album, year, disc_num, track_num,
            duration_ms, hidden, is_temp) VALUES
            ('/m/b/2.flac', 1, 'Two', 'Band', 'Blue', 2001, NULL, 3, 1000, 0, 0),
            ('/m/b/1.flac', 1, 'One', 'Band', 'Blue', 1999, 2, 1, 2000, 0, 0),
            ('/m/b/0.flac', 1, NULL, 'Band', 'Blue', 0, NULL, NULL, NULL, 0, 0),
            ('/m/b/h.flac', 1, 'Hidden', 'Band', 'Blue', 1990, 1, 1, 1, 1, 0),
            ('/m/b/t.flac', 1, 'Upload', 'Band', 'Blue', 1980, 1, 1, 1, 0, 1),
            ('/m/n/1.flac', 1, 'Anon', NULL, 'Nameless', NULL, NULL, NULL, NULL, 0, 0),
            ('/m/h/1.flac', 1, 'Gone', 'Band', 'Hidden Only', 2000, NULL, NULL, NULL, 1, 0),
            ('/m/t/1.flac', 1, 'Temp', 'Band', 'Temp Only', 2000, NULL, NULL, NULL, 0, 1),
            ('/m/l/1.flac', 1, 'Loose', 'Band', NULL, 2000, NULL, NULL, NULL, 0, 0),
            ('/m/l/2.flac', 1, 'Loose 2', 'Band', '', 2000, NULL, NULL, NULL, 0, 0),
            ('/m/z/1.flac', 1, 'Z', 'Zed', 'Apple & <Pear>', NULL, NULL, NULL, NULL, 0, 0),
            ('/m/o/1.flac', 1, 'Other', 'Other', 'Blue', 2010, NULL, NULL, NULL, 0, 0))"));
        // The first row supplies a year that no track of that album has. The second has none, so
        // the year 2010 from its track must remain.
        ASSERT_TRUE(d->exec("INSERT INTO meta_albums (artist, album, year) VALUES ('Zed', 'Apple & <Pear>', 1977), "
                            "('Other', 'Blue', NULL)"));
        // Downloaded art for one album; the cache file is named by the key.
        writeText(library::metaArtBase("Zed_Apple & <Pear>") + ".jpg", "jpeg");
    }
    Answer tracks(const std::string& artist, const std::string& album) {
        Request r = request("GET", "/albums/tracks");
        // Empty values are left out of the query, so these calls also test missing parameters.
        if (!artist.empty()) r.query.emplace_back("artist", artist);
        if (!album.empty()) r.query.emplace_back("album", album);
        return answer(handleAlbumsTracks(ctl, r));
    }
};

// Artist and album together form the group, so "Blue" appears twice. A NULL artist becomes an
// empty string and sorts first, and year and artUrl are left out where nothing is known. Band's
// year is the smallest known one, 1999 out of 2001, 1999 and 0.
TEST_F(Albums, ListGroupsVisibleKeptTracksByArtistAndAlbum) {
    // Built with the service's own helper, so the test checks that the link belongs to the right
    // album, not how it is encoded.
    const std::string artUrl = service::filePathToWebURL(library::metaArtBase("Zed_Apple & <Pear>") + ".jpg");
    EXPECT_EQ(answer(handleAlbums(ctl, request("GET", "/albums"))),
              okJson(R"([{"artist":"","album":"Nameless","trackCount":1},)"
                   R"({"artist":"Band","album":"Blue","year":1999,"trackCount":3},)"
                   R"({"artist":"Other","album":"Blue","year":2010,"trackCount":1},)"
                   R"({"artist":"Zed","album":"Apple \u0026 \u003cPear\u003e","year":1977,"trackCount":1,"artUrl":")" +
                   artUrl + R"("}])"));
}

TEST_F(Albums, TracksInDiscAndTrackOrderWithDefaults) {
    EXPECT_EQ(tracks("Band", ""), text(400, "album required"));
    // A missing disc counts as 1 and a missing track as 0, both in the answer and in the order:
    // disc 1 track 0, disc 1 track 3, then disc 2 track 1.
    EXPECT_EQ(tracks("Band", "Blue"),
              okJson(R"([{"title":"","trackNum":0,"discNum":1,"duration":0,"path":"/m/b/0.flac"},)"
                   R"({"title":"Two","trackNum":3,"discNum":1,"duration":1000,"path":"/m/b/2.flac"},)"
                   R"({"title":"One","trackNum":1,"discNum":2,"duration":2000,"path":"/m/b/1.flac"}])"));
    EXPECT_EQ(tracks("", "Nameless"),
              okJson(R"([{"title":"Anon","trackNum":0,"discNum":1,"duration":0,"path":"/m/n/1.flac"}])"));
    // An empty artist means tracks without an artist, not any artist; otherwise both "Blue" albums
    // would show up here.
    EXPECT_EQ(tracks("", "Blue"), okJson("[]"));
    EXPECT_EQ(tracks("Band", "Hidden Only"), okJson("[]"));
}

TEST_F(Albums, LibraryThatCannotBeOpenedAnswers500) {
    spoilLibrary();
    for (const Answer& a : {answer(handleAlbums(ctl, request("GET", "/albums"))), tracks("Band", "Blue"),
                            answer(handleAlbumsQueue(ctl, request("POST", "/albums/queue", R"({"album":"Blue"})")))}) {
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
        // More than one character, so that a lone newline does not pass for an error message.
        EXPECT_GT(a.body.size(), 1u);
    }
    EXPECT_TRUE(drain().empty());
}

TEST_F(Albums, QueueRefusesWrongMethodsAndBodies) {
    EXPECT_EQ(answer(handleAlbumsQueue(ctl, request("GET", "/albums/queue", R"({"album":"Blue"})"))),
              text(405, "POST required"));
    // Besides broken JSON, this covers valid JSON that is not an object and fields of the wrong
    // type. A wrong artist is refused even when the album is fine.
    for (const std::string body : {"", "  ", "{", R"({"album":5})", R"({"artist":true,"album":"Blue"})", "[1]",
                                   "\"Blue\"", "nope"})
        EXPECT_EQ(answer(handleAlbumsQueue(ctl, request("POST", "/albums/queue", body))), text(400, "bad json"))
            << body;
    EXPECT_EQ(answer(handleAlbumsQueue(ctl, request("POST", "/albums/queue", R"({"artist":"Band"})"))), noContent())
        << "an empty album matches nothing, not the loose tracks";
    // An album that matches nothing is answered like a successful one, and no command is sent for
    // it.
    EXPECT_EQ(answer(handleAlbumsQueue(ctl, request("POST", "/albums/queue", R"({"album":"Nope"})"))), noContent());
    EXPECT_TRUE(drain().empty());
}

TEST_F(Albums, QueueSendsEveryTrackInOrderWaitingForRoom) {
    {
        auto d = db();
        // Inserted from last to first, so the expected order can come only from sorting. Tracks
        // above 10 go to disc 2: number 13 is disc 2, track 3.
        for (int i = 20; i >= 1; --i) {
            ASSERT_TRUE(d->exec("INSERT INTO tracks (path, mtime, artist, album, disc_num, track_num) "
                                "VALUES (?, 1, 'Big', 'Twenty', ?, ?)",
                                "/m/20/" + std::to_string(i) + ".flac", i > 10 ? 2 : 1, i > 10 ? i - 10 : i));
        }
    }
    {
        std::lock_guard<std::mutex> g(svc.mu);
        // Set before the request, as the handler has to copy it into the commands it sends.
        settings.NoAutoplay = true;
    }
    // 20 tracks through a queue of 8: the handler waits while this thread
    // takes them out.
    auto done = std::async(std::launch::async, [&] {
        // The body also checks that keys match in any letter case, unknown keys are skipped and
        // text after the object is ignored.
        return answer(handleAlbumsQueue(ctl, request("POST", "/albums/queue",
                                                     R"({"ARTIST":"Big","Album":"Twenty","x":[1,2]} trailing)")));
    });
    std::vector<QueueCmd> got;
    // Stops at exactly 20, because one more recv() would wait for a command that is not coming.
    // Unlike /next, which drops what does not fit, this handler must deliver every track.
    while (got.size() < 20) {
        auto c = ch.recv();
        ASSERT_TRUE(c);
        got.push_back(std::move(*c));
    }
    // Waits for the handler to finish, so that the later checks see all it has done.
    EXPECT_EQ(done.get(), noContent());
    for (size_t i = 0; i < got.size(); ++i) {
        // Works back from the position to the file: i = 12 gives disc 2 and track 3, so the path
        // must end in 13.flac.
        const int disc = i < 10 ? 1 : 2, track = static_cast<int>(i % 10) + 1;
        EXPECT_EQ(got[i].Type, QueueCmdAdd);
        EXPECT_EQ(payloadOf(got[i]), "/m/20/" + std::to_string(disc == 1 ? track : track + 10) + ".flac");
        EXPECT_TRUE(got[i].NoAutoplay);
        EXPECT_FALSE(got[i].RestoreSession);
    }
    // Shows that the handler sent no more than the 20 commands already taken.
    EXPECT_TRUE(drain().empty());
    auto d = db();
    auto q = d->prepare("SELECT COUNT(*) FROM enrich_queue WHERE path LIKE '/m/20/%'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64(0), 20) << "every track asked for enrichment";
}

} // namespace
