// What a client of the web remote can store and reach: the upload quota and
// the free-space reserve, temporary uploads that leave nothing behind, and
// the served folders as the only ones a request can read from.
#include "control/add_path.h"
#include "core/json.h"
#include "core/text.h"
#include "library/art.h"
#include "web/confine.h"
#include "web/library_handlers.h"
#include "web/playlist_handlers.h"
#include "web/queue_add.h"
#include "web/upload.h"

#include "library_web_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

using namespace velmo;
using namespace velmo::web;
using namespace velmo::webtest;
namespace fs = std::filesystem;

namespace {

// Used by both form() and the Content-Type header in upload(); the two must agree or the body has
// no recognisable parts.
const std::string kBoundary = "store-boundary";

// Builds a body with a single part called "file". The file name goes in unescaped, so a test can
// send control bytes exactly as they are; a double quote in it would end the name early.
std::string form(const std::string& filename, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// Sorted because a directory is listed in no fixed order. The error code turns a folder that does
// not exist into an empty list, which matters for uploads(), and dot files are included, so a
// leftover partial upload shows up.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing key yields a reference to one static default value, so expectations can chain calls on
// the result without checking for null first. The reference stays valid after the call.
const json::Value& member(const json::Value& o, std::string_view key) {
    static const json::Value none;
    const json::Value* v = o.find(key);
    return v ? *v : none;
}

// Back-dates a file, as one left from an earlier run.
void makeOld(const std::string& path) {
    // The two entries are the access and the modification time, both in 2001 and so older than any
    // sweep's start.
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), old), 0) << path;
}

class Store : public WebFixture {
protected:
    // root/music is the one configured root. Whatever a test puts elsewhere under root is
    // therefore outside the served folders, yet still goes away with the fixture's own directory
    // tree.
    Store() {
        fs::create_directories(music());
        setRoots({music()});
    }
    std::string music() const { return root + "/music"; }
    std::string uploads() const { return cacheDir() + "/uploads"; }

    // The setting is changed under svc.mu; 0 selects the default quota rather than forbidding
    // uploads.
    void setQuotaMB(int mb) {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.UploadQuotaMB = mb;
    }
    // The endpoint over the body in pieces of `piece` bytes, as the server
    // feeds it (abandon after a throw); declared: a Content-Length header.
    Answer upload(decltype(&handleUpload) endpoint, const std::string& body, size_t piece = 65536,
                  bool declared = false) {
        Request h = request("POST", "/upload");
        h.headers.emplace_back("content-type", "multipart/form-data; boundary=" + kBoundary);
        if (declared) h.headers.emplace_back("content-length", std::to_string(body.size()));
        // An endpoint may answer from the head alone, in which case no body is fed. Otherwise it
        // hands back a reader that owns the upload until finish() or abandon() is called.
        auto v = endpoint(ctl, h);
        if (auto* r = std::get_if<Response>(&v)) return answer(*r);
        auto reader = std::move(std::get<std::unique_ptr<BodyReader>>(v));
        try {
            // The last piece may be shorter, since substr stops at the end of the body.
            for (size_t at = 0; at < body.size(); at += piece) reader->write(std::string_view(body).substr(at, piece));
        } catch (const HttpError& e) {
            // A throw ends the upload, and finish() must not follow. The answer comes from the
            // exception, so callers compare refusals in the same way whichever path produced them.
            reader->abandon();
            return answer(e.response());
        }
        return answer(reader->finish());
    }
    Answer add(const std::string& body) { return answer(handleQueueAddServed(ctl, request("POST", "/queue/add", body))); }
    // The JSON writer does the escaping, so a path with quotes or a NUL byte still makes a valid
    // body.
    static std::string addBody(const std::string& path) {
        return json::write(json::Value::object().set("path", path));
    }
    // Puts the path into the query already decoded, so the handler gets exactly these bytes and no
    // URL decoding takes part.
    Answer art(const std::string& path) {
        Request r = request("GET", "/art");
        r.query.emplace_back("path", path);
        return answer(handleArt(ctl, r));
    }
};

TEST_F(Store, UploadsOverTheQuotaAreRefusedAndLeaveNoFile) {
    setQuotaMB(1);
    const std::string mib(1u << 20, 'x');
    // These 600 KiB were not uploaded through an endpoint, yet they count towards the quota of
    // 1024 KiB.
    writeText(music() + "/already.mp3", std::string(600u << 10, 'a'));
    struct Case {
        const char* what;
        decltype(&handleUpload) endpoint;
        std::string folder;
        bool declared;
    } cases[] = {
        {"kept, streamed", handleUpload, music(), false},
        {"kept, declared length", handleUpload, music(), true},
        {"temporary, streamed", handleQueueAddFile, uploads(), false},
        {"temporary, declared length", handleQueueAddFile, uploads(), true},
    };
    // Each endpoint is tried with and without a Content-Length, since a declared size can be
    // judged early while a streamed one has to be counted. The folder is compared with its state
    // before the upload because music() already holds a file.
    for (const auto& c : cases) {
        const std::vector<std::string> before = namesIn(c.folder);
        const Answer a = upload(c.endpoint, form("big.mp3", mib), 65536, c.declared);
        EXPECT_EQ(a.status, 507) << c.what;
        EXPECT_EQ(a.contentType, "application/json") << c.what;
        const json::Value v = json::parse(a.body);
        EXPECT_NE(member(v, "error").asString().find("upload quota of 1 MiB reached"), std::string::npos) << a.body;
        EXPECT_EQ(member(v, "quotaMB").asInt(), 1) << c.what;
        EXPECT_EQ(namesIn(c.folder), before) << c.what << ": no partial file left";
    }
    EXPECT_TRUE(drain().empty());
    // What still fits goes in; the temporary folder counts with the kept one.
    EXPECT_EQ(upload(handleQueueAddFile, form("small.mp3", std::string(300u << 10, 's'))), noContent());
    // Another 300 KiB would make 1200. The kept folder alone would hold only 900, so this fails
    // just because the temporary file is counted too.
    EXPECT_EQ(upload(handleUpload, form("more.mp3", std::string(300u << 10, 'm'))).status, 507);
    EXPECT_FALSE(fs::exists(music() + "/more.mp3"));
    // 0 is the default quota, not "nothing".
    setQuotaMB(0);
    // The same upload passes now, without anything having been deleted.
    EXPECT_EQ(upload(handleUpload, form("more.mp3", std::string(300u << 10, 'm'))), noContent());
}

TEST_F(Store, ARefusedUploadIsReadToABoundThenCutOff) {
    setQuotaMB(1);
    // Past the refusal the body is only counted, up to 16 MiB, so that the
    // client gets to read the answer; a longer one is cut off.
    const std::string body = form("big.mp3", std::string(20u << 20, 'x'));
    // 20 MiB goes past the quota and then past the 16 MiB bound, so the body is not read to its
    // end. The client must get the same 507 as for a short body, and no partial file may remain.
    const Answer a = upload(handleUpload, body, 1u << 20);
    EXPECT_EQ(a.status, 507);
    EXPECT_NE(a.body.find("upload quota of 1 MiB reached"), std::string::npos) << a.body;
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{});
}

TEST_F(Store, FreeSpaceReserve) {
    // An empty string means there is room.
    EXPECT_EQ(spaceShortage(music(), 0), "") << "a test machine has room for nothing more";
    // 2^60 bytes is one EiB, a reserve no test disk can meet, so the shortage appears without
    // filling anything.
    const std::string s = spaceShortage(music(), uint64_t{1} << 60);
    EXPECT_NE(s.find("not enough free space"), std::string::npos) << s;
    EXPECT_EQ(spaceShortage(root + "/not/there", uint64_t{1} << 60), "") << "the write itself tells";
}

TEST_F(Store, UploadNamesWithControlBytesAreRefused) {
    // Playlists hold one path per line, so a line break in a stored name would turn into an extra
    // line there. The last name shows that a directory part in front does not hide the control
    // byte.
    for (const std::string& name : std::vector<std::string>{"a\nb.mp3", "a\rb.mp3", "tab\t.mp3", "del\x7f.mp3",
                                                            "\x01.mp3", "x/evil\n#EXTM3U.mp3"}) {
        EXPECT_EQ(upload(handleUpload, form(name, "data")), text(400, "invalid file name")) << quote(name);
        EXPECT_EQ(upload(handleQueueAddFile, form(name, "data")), text(400, "invalid file name")) << quote(name);
    }
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{});
    EXPECT_EQ(upload(handleUpload, form("caf\xc3\xa9 \xff.mp3", "data")), noContent()) << "other bytes pass";
    // One command for the whole test: none of the refused uploads queued anything.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Store, ATemporaryUploadTheQueueCannotTakeIsRemoved) {
    // Eight commands fill the channel, so the handler stores the file and then finds no room for
    // its own command.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    const Answer a = upload(handleQueueAddFile, form("late.mp3", "data"));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{});
    // Removing the file is not enough: a row left in tracks would name a path that no longer
    // exists.
    auto q = db()->prepare("SELECT COUNT(*) FROM tracks");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64(0), 0) << "its temporary row went with it";
}

TEST_F(Store, StartUpSweepKeepsWhatTheSessionNames) {
    fs::create_directories(uploads());
    // One file for each fate: named by the session, named by nothing, an upload that never
    // finished, and one written just now. Only the first three are back-dated below.
    const std::string named = uploads() + "/named.mp3", orphan = uploads() + "/orphan.mp3",
                      partial = uploads() + "/.upload-0123456789abcdef", fresh = uploads() + "/fresh.mp3";
    for (const auto& p : {named, orphan, partial, fresh}) writeText(p, "x");
    for (const auto& p : {named, orphan, partial}) makeOld(p);
    {
        auto d = db();
        for (const auto& p : {named, orphan})
            ASSERT_TRUE(d->exec("INSERT INTO tracks (path, mtime, is_temp) VALUES (?, 0, 1)", p));
        // An ordinary row, not marked temporary. The sweep must leave it although its file was
        // never created.
        ASSERT_TRUE(d->exec("INSERT INTO tracks (path, mtime, is_temp) VALUES (?, 0, 0)", music() + "/kept.mp3"));
    }
    writeText(cfg() + "/session.m3u", music() + "/kept.mp3\n" + named + "\n");

    // The two removed are the orphan and the partial file.
    EXPECT_EQ(sweepTemporaryUploads(true), 2u);
    EXPECT_EQ(namesIn(uploads()), (std::vector<std::string>{"fresh.mp3", "named.mp3"}))
        << "a file written since the sweep began belongs to this run";
    std::vector<std::string> rows;
    auto q = db()->prepare("SELECT path FROM tracks ORDER BY path");
    while (q.step()) rows.push_back(q.text(0));
    EXPECT_EQ(rows, (std::vector<std::string>{named, music() + "/kept.mp3"}));

    // Paths on the command line instead of the session: nothing stays.
    EXPECT_EQ(sweepTemporaryUploads(false), 1u);
    EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"fresh.mp3"});
}

TEST_F(Store, QueueAddReachesOnlyTheServedFolders) {
    const std::string outside = root + "/outside";
    writeText(outside + "/secret.mp3", "s");
    writeText(music() + "/in/a.mp3", "a");
    // One link leads to a folder outside, one to a file outside, and one back inside. Only the
    // last may be followed, so the decision must rest on where a path ends up and not on how it is
    // spelled.
    fs::create_symlink(outside, music() + "/link-out");
    fs::create_symlink(outside + "/secret.mp3", music() + "/leak.mp3");
    fs::create_symlink(music() + "/in", music() + "/link-in");
    // Entries are relative to the playlist's own folder: from music/lists, "../../outside" is
    // root/outside.
    writeText(music() + "/lists/out.m3u", "../../outside/secret.mp3\n");
    writeText(music() + "/lists/in.m3u", "../in/a.mp3\n");
    const Answer refused = text(403, "outside served folders");
    // /proc/self/root leads back to the file system's root, so that case names the outside folder
    // by another spelling. The NUL case passes its length, 3 + 1 + 14 = 18, because a plain C
    // string would end at the NUL and lose the part that climbs out. Paths that don't exist get a
    // 204 and queue nothing.
    struct Case {
        std::string path;
        Answer want;
    } cases[] = {
        {"/", refused},
        {"/proc", refused},
        {"/proc/self/root" + outside, refused},
        {outside, refused},
        {outside + "/secret.mp3", refused},
        {music() + "/../outside", refused},
        {music() + "/link-out", refused},
        {music() + "/leak.mp3", refused},
        {music() + std::string("/in\0/../../outside", 18), refused},
        {music() + "/lists/out.m3u", text(403, "playlist names files outside the served folders")},
        {music() + "/lists/in.m3u", noContent()},
        {music(), noContent()},
        {music() + "/in/a.mp3", noContent()},
        {music() + "/link-in", noContent()},
        {uploads() + "/gone.mp3", noContent()},
        {"/nowhere/missing.mp3", noContent()},  // names nothing: the add ignores it
    };
    for (const auto& c : cases) EXPECT_EQ(add(addBody(c.path)), c.want) << quote(c.path);
    // Adding can go on in the pool after the answer, so the commands are complete only once it is
    // idle.
    pool.waitIdle();
    std::vector<std::string> queued;
    for (const auto& [type, path] : sent()) queued.push_back(path);
    // The order in which pool work finishes is not fixed.
    std::sort(queued.begin(), queued.end());
    // The three equal entries come from in.m3u, from the walk of the root and from the file
    // itself. The folder reached through link-in keeps the link's name in its path.
    EXPECT_EQ(queued, (std::vector<std::string>{music() + "/in/a.mp3", music() + "/in/a.mp3", music() + "/in/a.mp3",
                                                music() + "/link-in/a.mp3"}))
        << "a walk of the root follows no link out of it";
    // The plain route's answers for what is not a path.
    EXPECT_EQ(add("{}"), text(400, "bad json"));
    // Valid JSON, but not an object, so it gets the same answer as an object without a path.
    EXPECT_EQ(add("[1]"), text(400, "bad json"));
    EXPECT_EQ(answer(handleQueueAddServed(ctl, request("GET", "/queue/add"))), text(405, "POST required"));
}

TEST_F(Store, BrowseHandsOutANameThatQueuesAnyBytes) {
    // The name is not valid UTF-8, so a JSON string cannot carry it unchanged. The + and % would
    // be altered by decoding if they were not escaped themselves.
    const std::string odd = "caf\xe9 \xff+%.mp3";  // Latin-1, a stray byte, and escapes' own signs
    writeText(music() + "/" + odd, "x");
    writeText(music() + "/plain.mp3", "x");
    fs::create_directories(music() + "/dir\xe9");
    const Answer a = answer(handleBrowse(ctl, request("GET", "/browse")));
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value list = json::parse(a.body);
    ASSERT_EQ(list.asArray().size(), 3u) << a.body;
    std::string oddRaw, dirRaw;
    for (const auto& e : list.asArray()) {
        const auto& o = e.asObject();
        std::vector<std::string> keys;
        for (const auto& [k, v] : o) keys.push_back(k);
        // A name that is valid text gets no "raw" key, so its presence tells a client that "path"
        // is not exact.
        if (member(e, "path").asString() == music() + "/plain.mp3") {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir"})) << "valid names as before";
            continue;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "raw"}));
        (member(e, "isDir").asBool() ? dirRaw : oddRaw) = member(e, "raw").asString();
    }
    ASSERT_FALSE(oddRaw.empty());
    ASSERT_FALSE(dirRaw.empty());
    // "raw" browses as a query value as it is, and queues the very file.
    Request r = request("GET", "/browse?path=" + dirRaw);
    EXPECT_EQ(answer(handleBrowse(ctl, r)).status, 200);
    EXPECT_EQ(add(json::write(json::Value::object().set("raw", oddRaw))), noContent());
    // When both keys are given, "raw" decides.
    EXPECT_EQ(add(json::write(json::Value::object().set("path", "ignored").set("raw", oddRaw))), noContent());
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, std::string>>{{QueueCmdAdd, music() + "/" + odd},
                                                                      {QueueCmdAdd, music() + "/" + odd}}));
    EXPECT_EQ(add(json::write(json::Value::object().set("raw", queryEscape(root + "/x.mp3")))), noContent())
        << "names nothing";
    writeText(root + "/x.mp3", "x");
    // The same request as above, refused now that the file exists: "raw" is held to the same
    // folders as "path".
    EXPECT_EQ(add(json::write(json::Value::object().set("raw", queryEscape(root + "/x.mp3")))),
              text(403, "outside served folders"));
}

TEST_F(Store, PlaylistsFromTheBrowserNameOnlyServedFiles) {
    writeText(root + "/outside/secret.mp3", "s");
    writeText(music() + "/a.mp3", "a");
    const std::string pl = cfg() + "/playlists";
    // One good entry does not save the list: a single entry that resolves outside refuses the
    // whole playlist.
    writeText(pl + "/bad.m3u", "#EXTM3U\n" + music() + "/a.mp3\n/proc/self/root" + root + "/outside/secret.mp3\n");
    // /gone/missing.mp3 lies outside too, but names no existing file, so it is no ground for
    // refusal and is queued as written.
    writeText(pl + "/good.m3u", "#EXTM3U\n" + music() + "/a.mp3\n/gone/missing.mp3\n");
    const Answer refused = text(403, "playlist names files outside the served folders");
    EXPECT_EQ(answer(handlePlaylistFile(ctl, request("POST", "/playlists/bad.m3u"))), refused);
    EXPECT_TRUE(sent().empty()) << "the queue is not even cleared";
    EXPECT_EQ(answer(handlePlaylistFile(ctl, request("POST", "/playlists/good.m3u"))), noContent());
    // The clear comes first and the entries follow in file order; the playlist replaces the queue.
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, std::string>>{
                          {QueueCmdClear, ""}, {QueueCmdAdd, music() + "/a.mp3"}, {QueueCmdAdd, "/gone/missing.mp3"}}));

    // An uploaded playlist is looked at before it is stored, relative
    // entries from the folder it goes to.
    EXPECT_EQ(upload(handleUpload, form("list.m3u", "#EXTM3U\n" + root + "/outside/secret.mp3\n")), refused);
    // From music(), where the file would be stored, this is root/outside/secret.mp3.
    EXPECT_EQ(upload(handleUpload, form("list.m3u", "../outside/secret.mp3\n")), refused);
    // The check covers the .m3u8 ending and the temporary endpoint as well.
    EXPECT_EQ(upload(handleQueueAddFile, form("list.m3u8", root + "/outside/secret.mp3\n")), refused);
    EXPECT_EQ(namesIn(music()), std::vector<std::string>{"a.mp3"});
    EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{});
    EXPECT_EQ(upload(handleUpload, form("list.m3u", "a.mp3\n")), noContent());
    EXPECT_TRUE(fs::exists(music() + "/list.m3u"));
}

TEST_F(Store, ArtOpensNothingOutsideTheCache) {
    const std::string cache = library::artCacheDir();
    writeText(cache + "/ok.jpg", "jpeg");
    writeText(root + "/outside.jpg", "secret");
    ASSERT_EQ(::mkfifo((cache + "/fifo.jpg").c_str(), 0600), 0);
    fs::create_symlink(root + "/outside.jpg", cache + "/out.jpg");
    fs::create_symlink("../../../../outside.jpg", cache + "/relout.jpg");
    fs::create_symlink(cache + "/fifo.jpg", cache + "/tofifo.jpg");
    // The link points to itself, so resolving it fails instead of reaching a file.
    fs::create_symlink("loop.jpg", cache + "/loop.jpg");
    // Reading /dev/zero would never come to an end.
    fs::create_symlink("/dev/zero", cache + "/zero.jpg");
    // Major 1, minor 3 is the null device on Linux. Creating a node needs privileges, so the
    // result is kept and failure is not an error.
    const bool device = ::mknod((cache + "/null.jpg").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    const Answer missing = text(404, "404 page not found");
    // A FIFO opened for reading would wait for a writer: the test would
    // hang here rather than fail if any of these were opened.
    for (const std::string& p : {cache + "/fifo.jpg", cache + "/tofifo.jpg", cache + "/out.jpg", cache + "/relout.jpg",
                                cache + "/loop.jpg", cache + "/zero.jpg", cache + "/null.jpg", root + "/outside.jpg",
                                cache + "/../../outside.jpg", std::string("/dev/zero")})
        EXPECT_EQ(art(p), missing) << p;
    // The one regular file in the cache is served, so the 404s above are not due to a wrong cache
    // folder.
    EXPECT_EQ(art(cache + "/ok.jpg"), (Answer{200, "image/jpeg", "jpeg"}));
    // Comes last so that the other cases have been checked before the test is marked as skipped.
    if (!device) GTEST_SKIP() << "no right to make a device node: that case was a missing file";
}

TEST_F(Store, WalksNeverEnterTheKernelsTrees) {
    writeText(music() + "/a.mp3", "a");
    // Links with harmless names inside a served folder lead into each tree, so the walk must judge
    // the target.
    fs::create_symlink("/proc", music() + "/proc");
    fs::create_symlink("/sys", music() + "/sys");
    fs::create_symlink("/dev", music() + "/dev");
    EXPECT_EQ(control::walkAudioFiles(music()), std::vector<std::string>{music() + "/a.mp3"});
    // Naming such a tree, or a folder below it, as the starting point gives nothing either.
    for (const char* top : {"/proc", "/sys", "/dev", "/proc/self/fd", "/dev/shm"})
        EXPECT_TRUE(control::walkAudioFiles(top).empty()) << top;
}

} // namespace
