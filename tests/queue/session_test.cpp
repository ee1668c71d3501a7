#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "queue/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace velmo;
using namespace velmo::queue;
namespace fs = std::filesystem;

class SessionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-session-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root);
    }
    std::string dir() const { return root + "/zq.orvane/velmo"; }
    std::string root;
};

TEST_F(SessionFiles, SessionM3UAndPosition) {
    saveSession({"/a.mp3", "rel/b.flac"});
    EXPECT_EQ(readFile(dir() + "/session.m3u"), "/a.mp3\nrel/b.flac\n");
    saveSession({});
    EXPECT_EQ(readFile(dir() + "/session.m3u"), "\n");
    EXPECT_TRUE(parseM3U(dir() + "/session.m3u").empty());

    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 0}));
    writeSessionPos(3, 61500);
    EXPECT_EQ(readFile(dir() + "/session_pos.json"), R"({"current":3,"positionMs":61500})");
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{3, 61500}));
    for (const char* broken : {"{", R"({"current":"x"})", "[]"}) {
        writeFileAtomic(dir() + "/session_pos.json", broken);
        EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 0})) << broken;
    }
    writeFileAtomic(dir() + "/session_pos.json", R"({"positionMs":9,"other":1})");
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 9}));
}

TEST_F(SessionFiles, ParseM3U) {
    fs::create_directories(root + "/lists/sub");
    writeFileAtomic(root + "/lists/sub/song.mp3", "x");
    writeFileAtomic(root + "/lists/abs.mp3", "x");
    writeFileAtomic(root + "/lists/mix.m3u",
                    "#EXTM3U\r\n\r\n  sub/song.mp3  \r\n/nowhere/missing.flac\r\n#EXTINF:1,x\r\n" + root +
                        "/lists/abs.mp3\r\n../lists/./sub//song.mp3");
    auto got = parseM3U(root + "/lists/mix.m3u");
    EXPECT_EQ(got, (std::vector<std::string>{root + "/lists/sub/song.mp3", root + "/lists/abs.mp3",
                                             root + "/lists/sub/song.mp3"}));
    EXPECT_THROW(parseM3U(root + "/lists/none.m3u"), Error);
    writeFileAtomic(root + "/lists/long.m3u", std::string(70000, 'a') + "\n");
    EXPECT_THROW(parseM3U(root + "/lists/long.m3u"), Error);
}

TEST(PlaylistNames, SafeName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Mix: 2024/\xc3\xa4", "My Mix 2024"}, {" . . ", ""}, {"road_trip-1", "road_trip-1"},
        {"../../etc/passwd", "etcpasswd"}, {"", ""},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(safeName(in), want) << in;
}

TEST(PlaylistNames, DisplayName) {
    EXPECT_EQ(displayName("/music/01 - Song.final.mp3"), "01 - Song.final");
    EXPECT_EQ(displayName("/m/README"), "README");
    EXPECT_EQ(displayName("notes.txt"), "notes");
}

TEST_F(SessionFiles, SavedPlaylistText) {
    writeSavedPlaylist(root + "/pl/deep", "Road", {"/a.mp3", "/b c.flac"});
    EXPECT_EQ(readFile(root + "/pl/deep/Road.m3u"), "#EXTM3U\n/a.mp3\n/b c.flac\n");
    EXPECT_EQ(m3uLines("#EXTM3U\r\n a \n\n#x\nb"), (std::vector<std::string>{"a", "b"}));
}
