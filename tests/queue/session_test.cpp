/*
 * Runs the session and playlist helpers on real files in a throwaway folder and compares exact
 * bytes and paths. The fixture points XDG_CONFIG_HOME at that folder, so what saveSession and
 * writeSessionPos store can be read back beneath dir(). Session tests go from write to load, with
 * damaged position files put in between. Playlist tests hand the same text to readM3U, which
 * returns the listed paths, and parseM3U, which keeps only those that are regular files. Helpers
 * that work on text alone run without the fixture.
 */
#include "common/fifo_guard.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "queue/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmo;
using namespace velmo::queue;
namespace fs = std::filesystem;

class SessionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmo-session-XXXXXX";
        root = mkdtemp(tmpl);
        // This has to precede the first session call, or the files would go to the real config
        // folder of whoever runs the tests.
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process: left set, it would point later tests at a
        // folder that the next line deletes.
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root);
    }
    std::string dir() const { return root + "/zq.orvane/velmo"; }
    std::string root;
};

TEST_F(SessionFiles, SessionM3UAndPosition) {
    saveSession({"/a.mp3", "rel/b.flac"});
    EXPECT_EQ(readFile(dir() + "/session.m3u"), "/a.mp3\nrel/b.flac\n");
    // An empty queue still replaces the old list. The file then holds one bare newline, which
    // parses to no entries because blank lines are skipped.
    saveSession({});
    EXPECT_EQ(readFile(dir() + "/session.m3u"), "\n");
    EXPECT_TRUE(parseM3U(dir() + "/session.m3u").empty());

    // saveSession leaves the position file alone, so none exists yet and loading falls back to
    // entry 0 at 0 ms.
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 0}));
    writeSessionPos(3, 61500);
    EXPECT_EQ(readFile(dir() + "/session_pos.json"), R"({"current":3,"positionMs":61500})");
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{3, 61500}));
    // Cut-off JSON, a field of the wrong type and a top-level array: each loads as the default
    // pair instead of throwing.
    for (const char* broken : {"{", R"({"current":"x"})", "[]"}) {
        writeFileAtomic(dir() + "/session_pos.json", broken);
        EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 0})) << broken;
    }
    // A missing field takes its own default and leaves the other one standing: current becomes 0
    // while positionMs stays 9. Unknown keys are ignored.
    writeFileAtomic(dir() + "/session_pos.json", R"({"positionMs":9,"other":1})");
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 9}));
}

// Values the queue never writes start the session from the top instead of
// wrapping to another entry or seeking to a negative place.
TEST_F(SessionFiles, PositionOutOfRangeStartsAtTheTop) {
    using Pos = std::pair<int, int64_t>;
    // One bad field resets both: current 2 with positionMs -1 gives {0, 0}, not {2, 0}. 4294967297
    // is 2^32 + 1, so cutting it to 32 bits would leave 1; -4294967295 would leave 1 as well. The
    // last case shows that keys match whatever their letter case.
    const std::vector<std::pair<const char*, Pos>> cases = {
        {R"({"current":4294967297,"positionMs":5000})", {0, 0}},  // once wrapped to entry 1
        {R"({"current":2147483648,"positionMs":5000})", {0, 0}},
        {R"({"current":-1,"positionMs":5000})", {0, 0}},
        {R"({"current":-4294967295,"positionMs":5000})", {0, 0}},
        {R"({"current":2,"positionMs":-1})", {0, 0}},
        {R"({"current":2,"positionMs":-9223372036854775808})", {0, 0}},
        {R"({"current":2,"positionMs":99999999999999999999})", {0, 0}},  // beyond 64 bits
        {R"({"current":2,"positionMs":1e3})", {0, 0}},
        // The edges of the range are kept; a position past the track's end
        // is the seek's to clamp, as for any seek.
        {R"({"current":2147483647,"positionMs":0})", {2147483647, 0}},
        {R"({"current":0,"positionMs":9223372036854775807})", {0, 9223372036854775807}},
        {R"({"CURRENT":4,"PositionMS":7})", {4, 7}},
    };
    makeDirs(dir(), 0755);
    for (const auto& [text, want] : cases) {
        // Each text is checked twice, straight through the parser and by way of the file, so both
        // routes must agree.
        EXPECT_EQ(parseSessionPos(text), want) << text;
        writeFileAtomic(dir() + "/session_pos.json", text);
        EXPECT_EQ(loadSessionPos(), want) << text;
    }
}

TEST_F(SessionFiles, PlaylistEntries) {
    const std::string lists = root + "/lists";
    fs::create_directories(lists + "/sub");
    writeFileAtomic(lists + "/sub/song.mp3", "x");
    writeFileAtomic(lists + "/abs.mp3", "x");
    // Opening a FIFO for reading normally blocks until a writer comes, so a parser that opened
    // entries to test them could hang here.
    ASSERT_EQ(mkfifo((lists + "/pipe.mp3").c_str(), 0644), 0);
    const std::string playlist = lists + "/mix.m3u";
    // Mixes CRLF and LF endings, padding, blank lines and comments. "../lists/./sub//song.mp3"
    // cleans to the same path as the first entry and is kept, since duplicates are legal in a
    // playlist. The last line is exactly at the length limit and has no newline, and still counts.
    writeFileAtomic(playlist, "#EXTM3U\r\n\r\n  sub/song.mp3  \r\n/nowhere/missing.flac\r\n#EXTINF:1,x\r\n" + lists +
                                  "/abs.mp3\r\n../lists/./sub//song.mp3\n\t\n# sub/song.mp3\npipe.mp3\n/dev/null\nsub\n" +
                                  std::string(kMaxPlaylistLine, 'a'));
    // As written: relative entries joined to the playlist's folder and
    // cleaned, nothing looked up.
    EXPECT_EQ(readM3U(playlist),
              (std::vector<std::string>{lists + "/sub/song.mp3", "/nowhere/missing.flac", lists + "/abs.mp3",
                                        lists + "/sub/song.mp3", lists + "/pipe.mp3", "/dev/null", lists + "/sub",
                                        lists + "/" + std::string(kMaxPlaylistLine, 'a')}));
    // Only regular files are tracks.
    EXPECT_EQ(parseM3U(playlist), (std::vector<std::string>{lists + "/sub/song.mp3", lists + "/abs.mp3",
                                                             lists + "/sub/song.mp3"}));
}

TEST_F(SessionFiles, BadPlaylistsAreRefused) {
    const std::string lists = root + "/lists";
    fs::create_directories(lists);
    const std::string longLine = lists + "/long.m3u", huge = lists + "/huge.m3u", pipe = lists + "/pipe.m3u",
                      missing = lists + "/none.m3u";
    writeFileAtomic(longLine, "/a.mp3\n" + std::string(kMaxPlaylistLine + 1, 'a') + "\n/b.mp3\n");
    // Sparse: the size alone must refuse it, nothing is read.
    writeFileAtomic(huge, "/a.mp3\n");
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxPlaylistBytes) + 1), 0);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const std::pair<std::string, std::string> cases[] = {
        {longLine, "read " + longLine + ": line 2: longer than 64 KiB"},
        {huge, "read " + huge + ": playlist larger than 16 MiB"},
        {pipe, "open " + pipe + ": not a regular file"},
        {missing, "open " + missing + ": No such file or directory"},
        {lists, "open " + lists + ": not a regular file"},
    };
    // Both readers must refuse with the same text, so parseM3U may not turn a bad playlist into an
    // empty list.
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(velmo::testing::errorOnFifo(path, [&] { readM3U(path); }), want);
        EXPECT_EQ(velmo::testing::errorOnFifo(path, [&] { parseM3U(path); }), want);
    }
    EXPECT_THROW(parseM3U(missing), NotFoundError);
}

TEST(PlaylistLines, SplitTrimmedAndFiltered) {
    // Trimming comes before the comment check, so an indented # line is dropped too. Only a
    // newline ends a line: the carriage return inside "a\rb" stays, the one at the end goes. A
    // line of exactly the maximum length followed by CRLF passes, so the carriage return does not
    // count towards the limit.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"#EXTM3U\r\n a \n\n#x\nb", {"a", "b"}},
        {"", {}},
        {"\r\n\r\n", {}},
        {"only", {"only"}},
        {"a\rb\r\n", {"a\rb"}},
        {"  #indented comment\n#comment\nx", {"x"}},
        {std::string(kMaxPlaylistLine, 'x') + "\r\ny", {std::string(kMaxPlaylistLine, 'x'), "y"}},
    };
    // The message shows only the first 40 bytes, since one case is as long as the line limit.
    for (const auto& [text, want] : cases) EXPECT_EQ(m3uLines(text), want) << quote(text.substr(0, 40));
    EXPECT_THROW(m3uLines("a\n" + std::string(kMaxPlaylistLine + 1, 'x')), Error);
}

TEST(PlaylistNames, SafeName) {
    // Slashes, colons and the non-ASCII letter vanish without a substitute, so "../../etc/passwd"
    // becomes "etcpasswd". A name with nothing usable in it comes back empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Mix: 2024/\xc3\xa4", "My Mix 2024"}, {" . . ", ""}, {"road_trip-1", "road_trip-1"},
        {"../../etc/passwd", "etcpasswd"}, {"", ""},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(safeName(in), want) << in;
}

TEST(PlaylistNames, DisplayName) {
    // Only the last extension goes: "Song.final.mp3" keeps ".final".
    EXPECT_EQ(displayName("/music/01 - Song.final.mp3"), "01 - Song.final");
    EXPECT_EQ(displayName("/m/README"), "README");
    EXPECT_EQ(displayName("notes.txt"), "notes");
}

TEST_F(SessionFiles, SavedPlaylistText) {
    // Neither pl nor deep exists beforehand, so the writer has to create the whole chain of
    // folders.
    writeSavedPlaylist(root + "/pl/deep", "Road", {"/a.mp3", "/b c.flac"});
    EXPECT_EQ(readFile(root + "/pl/deep/Road.m3u"), "#EXTM3U\n/a.mp3\n/b c.flac\n");
    EXPECT_EQ(readM3U(root + "/pl/deep/Road.m3u"), (std::vector<std::string>{"/a.mp3", "/b c.flac"}));
}
