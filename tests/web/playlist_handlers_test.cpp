/*
 * Calls the playlist handlers directly, without a server, and checks three things: the answer, the
 * files left on disk and the commands put on the queue. Saving turns the current queue into an
 * .m3u file, and loading turns such a file back into a clear command followed by one add command
 * per entry. Listing, downloading and deleting work on the same folder. Settings changed by a test
 * are written under svc.mu, and the lock is released before a handler runs.
 */
#include "web/playlist_handlers.h"

#include "library_web_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

using namespace velmo;
using namespace velmo::web;
using namespace velmo::webtest;
namespace fs = std::filesystem;

namespace {

class PlaylistsWeb : public WebFixture {
protected:
    // The folder in use as long as a test leaves settings.PlaylistPath alone.
    std::string plDir() const { return cfg() + "/playlists"; }
    Answer save(const std::string& body) { return answer(handlePlaylists(ctl, request("POST", "/playlists", body))); }
    Answer list() { return answer(handlePlaylists(ctl, request("GET", "/playlists"))); }
    // The request for /playlists/{file}, the name given as the path decodes it.
    Response onFile(const std::string& method, const std::string& file) {
        Request r = request(method, "/playlists/x.m3u");
        // Set after request() has split the target, so a NUL, a line end or a slash in the name
        // reaches the handler unchanged.
        r.path = "/playlists/" + file;
        return handlePlaylistFile(ctl, r);
    }
};

// The cases follow the order of the checks: a readable, non-empty name, then something left of it
// after cleaning, then a queue with entries. "!!!" and "../.." lose all their characters, while
// "Fine" gets as far as the empty queue.
TEST_F(PlaylistsWeb, SaveRefusals) {
    struct Case {
        std::string body;
        Answer want;
    } cases[] = {
        {"", text(400, "name required")},
        {"{", text(400, "name required")},
        {R"({"name":5})", text(400, "name required")},
        {R"({"name":""})", text(400, "name required")},
        {R"({"other":"x"})", text(400, "name required")},
        {R"({"name":"!!!"})", text(400, "invalid name")},
        {R"({"name":"../.."})", text(400, "invalid name")},
        {R"({"name":"Fine"})", text(400, "queue is empty")},
    };
    for (const auto& c : cases) EXPECT_EQ(save(c.body), c.want) << c.body;
    EXPECT_EQ(answer(handlePlaylists(ctl, request("DELETE", "/playlists"))), text(405, "method not allowed"));
    EXPECT_FALSE(fs::exists(plDir() + "/Fine.m3u"));
}

TEST_F(PlaylistsWeb, SaveWritesTheQueueAndListShowsIt) {
    // Must come before the first writeText, which would create the folder itself and make the next
    // check meaningless.
    EXPECT_EQ(list(), okJson("null")) << "nothing saved";
    EXPECT_TRUE(fs::is_directory(plDir())) << "the folder is made on first use";
    writeText(plDir() + "/old.m3u8", "#EXTM3U\n");
    EXPECT_EQ(list(), okJson("null")) << ".m3u8 files are not listed";

    svc.setQueuePaths({"/a.mp3", "/b.flac"});
    // The key is matched without regard to case and text after the JSON object is ignored. The
    // name is trimmed and loses its "!", which gives "My Mix 2024".
    EXPECT_EQ(save(R"({"NAME":"  My Mix! 2024  "} and more)"), noContent());
    EXPECT_EQ(readFile(plDir() + "/My Mix 2024.m3u"), "#EXTM3U\n/a.mp3\n/b.flac\n");
    struct stat st {};
    ASSERT_EQ(::stat((plDir() + "/My Mix 2024.m3u").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    svc.setQueuePaths({"/c.mp3"});
    EXPECT_EQ(save(R"({"name":"My Mix 2024"})"), noContent()) << "replaces the file";
    EXPECT_EQ(readFile(plDir() + "/My Mix 2024.m3u"), "#EXTM3U\n/c.mp3\n");

    // An upper-case extension and a folder are left out of the list, but a link is listed even
    // though its target doesn't exist.
    writeText(plDir() + "/Upper.M3U", "");
    fs::create_directory(plDir() + "/folder.m3u");
    fs::create_symlink("/nowhere.m3u", plDir() + "/link.m3u");
    // "My Mix 2024" comes before "link" because upper-case letters sort first in byte order.
    EXPECT_EQ(list(), okJson(R"([{"name":"My Mix 2024","file":"My Mix 2024.m3u"},{"name":"link","file":"link.m3u"}])"));
}

TEST_F(PlaylistsWeb, SaveFailureAnswers500) {
    // A regular file stands where a parent folder is needed, so creating the playlist folder fails
    // whatever rights the test runs with.
    writeText(root + "/afile", "");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.PlaylistPath = root + "/afile/lists";
    }
    svc.setQueuePaths({"/a.mp3"});
    const Answer a = save(R"({"name":"x"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    // Only the path is looked for, so the test doesn't depend on the wording of the rest.
    EXPECT_NE(a.body.find(root + "/afile/lists/x.m3u"), std::string::npos) << a.body;
}

TEST_F(PlaylistsWeb, FileNamesThatAreRefused) {
    writeText(plDir() + "/ok.m3u", "/a.mp3\n");
    // A real file one level above the playlists, so "../x.m3u" has a target and the 400 must come
    // from the name check rather than from a missing file.
    writeText(cfg() + "/x.m3u", "/secret.mp3\n");
    const Answer invalid = text(400, "invalid");
    struct Case {
        std::string file;
        Answer want;
    } cases[] = {
        {"", invalid},
        {"x.M3U", invalid},
        {"ok.m3u8", invalid},
        {"a/b.m3u", invalid},  // "%2F" decoded
        {"../x.m3u", invalid},
        {"..", invalid},
        {"/etc/x.m3u", invalid},
        {std::string("ok.m3u\0.m3u", 11), invalid},
        {"ok\r\nX-Evil: 1.m3u", invalid},
        {"missing.m3u", text(404, "404 page not found")},
    };
    // The name with the NUL is given its length, 6 + 1 + 4 = 11, since a plain literal would end
    // at the NUL. It ends in .m3u, yet a C call would open ok.m3u.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        for (const auto& c : cases) EXPECT_EQ(answer(onFile(method, c.file)), c.want) << method << " " << c.file;
    }
    EXPECT_EQ(answer(onFile("PUT", "ok.m3u")), text(405, "method not allowed"));
    EXPECT_EQ(answer(onFile("PUT", "a/b.m3u")), invalid) << "the name is checked first";
    EXPECT_TRUE(fs::exists(plDir() + "/ok.m3u"));
    EXPECT_TRUE(fs::exists(cfg() + "/x.m3u"));
    // The refused POSTs must not have cleared or extended the queue either.
    EXPECT_TRUE(drain().empty());
}

TEST_F(PlaylistsWeb, DownloadAsAnAttachment) {
    writeText(plDir() + "/Road trip.m3u", "#EXTM3U\n/a.mp3\n");
    writeText(plDir() + "/say \"hi\".m3u", "/b.mp3\n");
    const Response r = onFile("GET", "Road trip.m3u");
    EXPECT_EQ(answer(r), (Answer{200, "audio/x-mpegurl", "#EXTM3U\n/a.mp3\n"}));
    EXPECT_EQ(r.headers, (Fields{{"Content-Disposition", "attachment; filename=\"Road trip.m3u\""}}));
    // Quotes in the name are escaped with a backslash, or the quoted filename would end early.
    EXPECT_EQ(onFile("GET", "say \"hi\".m3u").headers,
              (Fields{{"Content-Disposition", R"(attachment; filename="say \"hi\".m3u")"}}));
}

TEST_F(PlaylistsWeb, LinksOutOfTheFolderAreNotFollowed) {
    writeText(root + "/outside.m3u", "/secret.mp3\n");
    writeText(plDir() + "/inside.m3u", "/ok.mp3\n");
    // What counts is where a link leads: leak.m3u points out of the folder and is answered like a
    // missing file, alias.m3u stays inside and is read.
    fs::create_symlink(root + "/outside.m3u", plDir() + "/leak.m3u");
    fs::create_symlink(plDir() + "/inside.m3u", plDir() + "/alias.m3u");
    EXPECT_EQ(answer(onFile("GET", "leak.m3u")), text(404, "404 page not found"));
    EXPECT_EQ(answer(onFile("POST", "leak.m3u")), text(404, "404 page not found"));
    EXPECT_TRUE(drain().empty()) << "nothing cleared, nothing added";
    EXPECT_EQ(answer(onFile("GET", "alias.m3u")).body, "/ok.mp3\n");

    // Deleting acts on the link itself, so it works even where reading through the link is
    // refused.
    EXPECT_EQ(answer(onFile("DELETE", "leak.m3u")), noContent());
    EXPECT_FALSE(fs::is_symlink(plDir() + "/leak.m3u"));
    EXPECT_EQ(readFile(root + "/outside.m3u"), "/secret.mp3\n") << "the link went, not its target";
}

TEST_F(PlaylistsWeb, DeleteRemovesTheFile) {
    writeText(plDir() + "/gone.m3u", "/a.mp3\n");
    // An empty folder could be taken away by a plain remove, so the handler has to tell it from a
    // file; the matching suffix isn't enough.
    fs::create_directory(plDir() + "/dir.m3u");
    EXPECT_EQ(answer(onFile("DELETE", "gone.m3u")), noContent());
    EXPECT_FALSE(fs::exists(plDir() + "/gone.m3u"));
    EXPECT_EQ(answer(onFile("DELETE", "gone.m3u")), text(404, "404 page not found"));
    EXPECT_EQ(answer(onFile("DELETE", "dir.m3u")), text(404, "404 page not found"));
}

TEST_F(PlaylistsWeb, LoadReplacesTheQueueEvenWhenItIsFull) {
    std::string text = "#EXTM3U\n";
    std::vector<std::string> want;
    for (int i = 1; i <= 40; ++i) {
        // Odd entries are absolute and even ones relative, to show that relative paths are queued
        // without being resolved.
        const std::string p = i % 2 ? "/m/" + std::to_string(i) + ".mp3" : "rel/" + std::to_string(i) + ".flac";
        want.push_back(p);
        // Entry 7 is written with blanks around it and a CR, yet must arrive as "/m/7.mp3". After
        // entry 10 come an indented comment and two blank lines, none of which may become an
        // entry.
        text += (i == 7 ? "  " + p + " \r" : p) + "\n";
        if (i == 10) text += "   # a comment\n\n   \n";
    }
    writeText(plDir() + "/forty.m3u", text);
    {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.NoAutoplay = true;
    }
    // The command queue already holds 8 commands: the clear must wait for
    // room, not be dropped.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    // Runs on a second thread because the handler has to wait for room in the full queue while
    // this thread empties it.
    auto done = std::async(std::launch::async, [&] { return answer(onFile("POST", "forty.m3u")); });
    std::vector<QueueCmd> got;
    // 8 fillers, 1 clear and 40 adds make 49. The loop stops at exactly that number, as another
    // recv() would wait for a command that never comes.
    while (got.size() < 8 + 1 + 40) {
        auto c = ch.recv();
        ASSERT_TRUE(c);
        got.push_back(std::move(*c));
    }
    // Asked for only after the queue was emptied; earlier, this thread and the handler would wait
    // for each other.
    EXPECT_EQ(done.get(), noContent());
    EXPECT_TRUE(drain().empty());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i].Type, QueueCmdNext);
    EXPECT_EQ(got[8].Type, QueueCmdClear);
    // The adds start at index 9, after the fillers at 0 to 7 and the clear at 8.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[9 + i].Type, QueueCmdAdd);
        EXPECT_EQ(payloadOf(got[9 + i]), want[i]) << "entries exactly as written, in order";
        EXPECT_TRUE(got[9 + i].NoAutoplay);
    }
}

} // namespace
