/*
 * Exercises the playlist and folder calls, which take a Control and answer with JSON text, or the
 * literal "null" when there is nothing to list. Playlists are .m3u files in a folder under the
 * fixture's config directory unless settings.PlaylistPath names another. Saving and loading clean
 * a name the same way, so the same input finds its file again. Loading answers through the command
 * channel instead, with a clear and then one add per line, sent from a pool job.
 */
#include "control/playlists.h"

#include "core/error.h"
#include "core/files.h"
#include "ops_fixture.h"

#include "common/waiting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace velmo;
using namespace velmo::control;
using velmo::testing::OpsFixture;
using velmo::testing::eventually;
namespace fs = std::filesystem;

namespace {

// Empties a file that already exists. The parent folder must be there: a stream that fails to open
// drops the text without an error.
void touch(const std::string& path, const std::string& text = "") { std::ofstream(path) << text; }

class Playlists : public OpsFixture {
protected:
    std::string plDir() const { return cfg() + "/playlists"; }
};

// Yields an empty string for any other payload type, so a wrong command fails the comparison and
// does not throw.
std::string payload(const QueueCmd& c) {
    const auto* s = std::get_if<std::string>(&c.Payload);
    return s ? *s : "";
}

} // namespace

TEST_F(Playlists, SaveListAndDelete) {
    EXPECT_EQ(GetPlaylists(ctl), "null") << "no folder yet";
    try {
        SavePlaylist(ctl, "Road trip");
        ADD_FAILURE() << "saved an empty queue";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "queue is empty");
    }
    svc.setQueuePaths({"/m/a b.mp3", "/m/ü.flac"});
    try {
        // Cleaning leaves nothing of this name, whereas "Road trip!" below only loses its mark.
        // The queue is filled first, so that the name is the one thing wrong.
        SavePlaylist(ctl, "!!/..");
        ADD_FAILURE() << "saved under an empty name";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid name");
    }
    SavePlaylist(ctl, "Road trip!");
    EXPECT_EQ(readFile(plDir() + "/Road trip.m3u"), "#EXTM3U\n/m/a b.mp3\n/m/ü.flac\n");
    // These decoys stay out of the list: notes.txt for its extension, Upper.M3U for its case, and
    // folder.m3u for being a folder. Alpha is saved last but listed first, so the result is sorted
    // by name.
    touch(plDir() + "/notes.txt");
    touch(plDir() + "/Upper.M3U");
    fs::create_directory(plDir() + "/folder.m3u");
    SavePlaylist(ctl, "Alpha");
    EXPECT_EQ(GetPlaylists(ctl), R"([{"name":"Alpha","file":"Alpha.m3u","path":")" + plDir() +
                                     R"(/Alpha.m3u"},{"name":"Road trip","file":"Road trip.m3u","path":")" + plDir() +
                                     R"(/Road trip.m3u"}])");
    DeletePlaylist(ctl, "Alpha");
    DeletePlaylist(ctl, "Alpha");  // gone already: nothing happens
    EXPECT_FALSE(fs::exists(plDir() + "/Alpha.m3u"));
    // A playlist folder that is a file cannot be written to.
    settings.PlaylistPath = root + "/file";
    touch(settings.PlaylistPath);
    EXPECT_THROW(SavePlaylist(ctl, "x"), Error);
    EXPECT_THROW(GetPlaylists(ctl), Error);
}

TEST_F(Playlists, GetMusicPaths) {
    // The service holds the address of settings, so a change here is seen by the next call.
    settings.MusicPaths.clear();
    EXPECT_EQ(GetMusicPaths(ctl), "null");
    settings.MusicPaths = {{"/music", "local", "Music"}, {"/media/sd \"card\"", "sd", "SD"}};
    EXPECT_EQ(GetMusicPaths(ctl),
              R"([{"path":"/music","type":"local","label":"Music"},{"path":"/media/sd \"card\"","type":"sd","label":"SD"}])");
}

TEST_F(Playlists, BrowseListsFoldersAndPlayableFilesInNameOrder) {
    const std::string dir = root + "/browse";
    fs::create_directories(dir + "/A");
    fs::create_directories(dir + "/.hidden");
    // Dot names are skipped. Only the last extension counts, so g.wav.part is out, while case is
    // ignored and playlists are let in, so d.M3U8 stays.
    for (const char* f : {".config", "b.flac", "c.txt", "d.M3U8", "e.Opus", "f", "g.wav.part"}) touch(dir + "/" + f);
    // The link is reported as a folder because its target is one, but under its own path.
    fs::create_directory_symlink(dir + "/A", dir + "/Link");
    EXPECT_EQ(Browse(ctl, dir),
              R"([{"name":"A","path":")" + dir + R"(/A","isDir":true},)"
              R"({"name":"Link","path":")" + dir + R"(/Link","isDir":true},)"
              R"({"name":"b.flac","path":")" + dir + R"(/b.flac","isDir":false},)"
              R"({"name":"d.M3U8","path":")" + dir + R"(/d.M3U8","isDir":false},)"
              R"({"name":"e.Opus","path":")" + dir + R"(/e.Opus","isDir":false}])");
    // An existing empty folder gives "null"; a missing one throws, so callers can tell them apart.
    EXPECT_EQ(Browse(ctl, dir + "/A"), "null");
    try {
        Browse(ctl, dir + "/missing");
        ADD_FAILURE() << "a missing folder was browsed";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Browse(ctl, dir + "/b.flac"), Error);
    if (::geteuid() != 0) {  // root reads any folder
        fs::create_directory(dir + "/locked");
        ::chmod((dir + "/locked").c_str(), 0);
        // EXPECT_THROW carries on after a failure, so the mode is restored either way and the
        // fixture can open the folder to delete it.
        EXPECT_THROW(Browse(ctl, dir + "/locked"), Error);
        ::chmod((dir + "/locked").c_str(), 0755);
    }
}

// The real command queue holds 8 commands: a playlist loaded while it is
// full must still replace the queue, never be appended to it.
class LoadPlaylistFull : public OpsFixture {
protected:
    LoadPlaylistFull() : OpsFixture(8) {}
};

TEST_F(LoadPlaylistFull, ClearsAndAddsInOrderEvenWhenTheQueueWasFull) {
    fs::create_directories(cfg() + "/playlists");
    // Lines as written: relative ones stay relative, comments and blanks go.
    touch(cfg() + "/playlists/Road trip.m3u", "#EXTM3U\n/m/1.mp3\r\n\n  rel/2.flac  \n#comment\n/m/3 ü.ogg\n");
    // With all eight slots taken, even the clear has to wait for room.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    settings.NoAutoplay = true;
    // Only this thread empties the channel, so the call must return before its commands are sent;
    // the waiting is left to a pool job.
    LoadPlaylist(ctl, "Road trip!");  // sanitises to the saved stem
    std::vector<QueueCmd> got;
    // Twelve is 8 Next, 1 clear and 3 adds. Draining has to start before waitIdle, which would
    // otherwise wait for a job stuck on the full channel. The second drain catches surplus
    // commands, so the count of 12 is exact.
    ASSERT_TRUE(eventually([&] {
        while (auto c = ch.tryRecv()) got.push_back(std::move(*c));
        return got.size() >= 12;
    }));
    pool.waitIdle();
    while (auto c = ch.tryRecv()) got.push_back(std::move(*c));
    ASSERT_EQ(got.size(), 12u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i].Type, QueueCmdNext);
    EXPECT_EQ(got[8].Type, QueueCmdClear);
    const std::vector<std::string> want = {"/m/1.mp3", "rel/2.flac", "/m/3 ü.ogg"};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[9 + i].Type, QueueCmdAdd);
        EXPECT_EQ(payload(got[9 + i]), want[i]);
        EXPECT_TRUE(got[9 + i].NoAutoplay);
    }
}

TEST_F(LoadPlaylistFull, AMissingPlaylistLeavesTheQueueEmpty) {
    LoadPlaylist(ctl, "nothing here");
    // Waiting before draining works here, as the single clear fits into the empty channel. The
    // caller gets no error for the missing file.
    pool.waitIdle();
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Type, QueueCmdClear);
    // Without a queue nothing is sent and nothing fails.
    svc.QueueCmdCh = nullptr;
    EXPECT_NO_THROW(LoadPlaylist(ctl, "nothing here"));
}
