/*
 * Runs addPathToQueue and walkAudioFiles on a real folder tree under /tmp and reads the commands
 * that arrive on a channel. The sending happens in pool jobs, so a test first receives the
 * commands it expects, then waits for the pool to go idle before it counts enrichment rows or
 * claims that nothing more came. Settings are shared with the service by address, so a test
 * changes them in place before the call.
 */
#include "core/files.h"
#include "library/library.h"
#include "control/add_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace velmo;
using namespace velmo::control;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class AddPath : public ::testing::Test {
protected:
    AddPath() : settings(defaultSettings()), svc(&settings) {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/velmo-add-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        svc.QueueCmdCh = &ch;
    }
    ~AddPath() override {
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(root);
    }
    void touch(const std::string& rel) {
        fs::create_directories(fs::path(root + "/" + rel).parent_path());
        writeFileAtomic(root + "/" + rel, "x");
    }
    // Receives adds until n arrived (the walk and playlist feed run on their own).
    std::vector<QueueCmd> receive(size_t n) {
        // Gives up after 5 s and returns what it has, so a lost command shows as a mismatch in the
        // caller and not as a hang.
        std::vector<QueueCmd> out;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (auto c = ch.tryRecv())
                out.push_back(*c);
            else
                std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    std::vector<std::string> addPaths(const std::vector<QueueCmd>& cmds) {
        std::vector<std::string> out;
        for (auto& c : cmds) {
            EXPECT_EQ(c.Type, QueueCmdAdd);
            // A wrong type only fails the expectation above; a payload that is not a string makes
            // std::get throw and ends the test.
            out.push_back(std::get<std::string>(c.Payload));
        }
        return out;
    }
    int64_t enrichCount() {
        // Call this after pool.waitIdle(): a job still running may not have written its rows yet.
        auto db = library::openLibrary();
        auto st = db->prepare("SELECT COUNT(*) FROM enrich_queue");
        st.step();
        return st.int64(0);
    }

    std::string root;
    Settings settings;
    service::dbusService svc;
    // Eight slots are far fewer than the 42 entries of the long playlist, so its sender has to
    // wait for the reader.
    Chan<QueueCmd> ch{8};
    // Declared last and therefore destroyed first, while the channel, service and settings that
    // its jobs use still exist.
    JobPool pool{"test", 2};
};

} // namespace

TEST_F(AddPath, FolderIsWalkedInByteOrderWithAudioFilesOnly) {
    touch("lib/a.MP3");
    touch("lib/b.txt");
    touch("lib/c.flac");
    touch("lib/sub/d.ogg");
    touch("lib/sub/e.m3u");
    touch("lib/B.wav");
    touch("lib/x.webm");
    addPathToQueue(svc, root + "/lib", pool);
    // Four of the seven files qualify, by extension in either case, since each holds just "x". In
    // byte order 'B' (0x42) comes before 'a' (0x61), so B.wav leads.
    auto got = addPaths(receive(4));
    EXPECT_EQ(got, (std::vector<std::string>{root + "/lib/B.wav", root + "/lib/a.MP3", root + "/lib/c.flac",
                                             root + "/lib/sub/d.ogg"}));
    pool.waitIdle();
    EXPECT_EQ(enrichCount(), 4);
}

TEST_F(AddPath, EveryLineOfALongPlaylistArrives) {
    std::string text = "#EXTM3U\r\n";
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        text += "  song" + std::to_string(i) + ".mp3\r\n";
        want.push_back(root + "/pl/song" + std::to_string(i) + ".mp3");
    }
    // The last line has no newline and must still count. Relative lines are resolved against the
    // playlist's folder and normalised: ../pl/./y.mp3 becomes pl/y.mp3 under the root. None of the
    // songs exist, so lines are passed on without a look at the disk.
    text += "\n/abs/x.flac\n../pl/./y.mp3";
    want.push_back("/abs/x.flac");
    want.push_back(root + "/pl/y.mp3");
    fs::create_directories(root + "/pl");
    writeFileAtomic(root + "/pl/list.M3U", text);
    settings.NoAutoplay = true;
    addPathToQueue(svc, root + "/pl/list.M3U", pool);
    // Receiving has to come before waitIdle: the job cannot finish while the channel is full, and
    // only this thread empties it.
    auto cmds = receive(want.size());
    EXPECT_EQ(addPaths(cmds), want) << "a full command queue must not drop lines";
    for (auto& c : cmds) EXPECT_TRUE(c.NoAutoplay);
    pool.waitIdle();
    EXPECT_EQ(enrichCount(), 0) << "playlist lines make no enrichment entries";
}

TEST_F(AddPath, SingleFilesAndMissingPaths) {
    touch("notes.txt");
    addPathToQueue(svc, root + "/missing.mp3", pool);
    addPathToQueue(svc, root + "/missing.m3u", pool);
    addPathToQueue(svc, root + "/notes.txt", pool);
    // The text file is the one that arrives: the audio filter applies to folder walks, not to a
    // file named directly. receive(1) returns at the first command, so the check after waitIdle is
    // what catches a late one from the missing paths.
    auto got = addPaths(receive(1));
    EXPECT_EQ(got, std::vector<std::string>{root + "/notes.txt"});
    pool.waitIdle();
    EXPECT_FALSE(ch.tryRecv().has_value());
    // Without a queue attached nothing is sent and nothing fails.
    svc.QueueCmdCh = nullptr;
    addPathToQueue(svc, root + "/notes.txt", pool);
}

// A link back up the tree is walked once (it used to be followed until the
// path grew too long, adding the same files hundreds of times, or with two
// links without end); pipes are never offered, for reading their tags would
// block the queue task.
TEST_F(AddPath, LinkLoopsAndPipesInAFolder) {
    touch("lib/a.mp3");
    touch("lib/sub/b.ogg");
    fs::create_directory_symlink(root + "/lib", root + "/lib/sub/up");
    fs::create_directory_symlink(root + "/lib", root + "/lib/sub/up2");
    // The .flac name passes the extension filter, so only the file type can keep the pipe out.
    ASSERT_EQ(::mkfifo((root + "/lib/pipe.flac").c_str(), 0644), 0);
    EXPECT_EQ(walkAudioFiles(root + "/lib"),
              (std::vector<std::string>{root + "/lib/a.mp3", root + "/lib/sub/b.ogg"}));
    addPathToQueue(svc, root + "/lib/pipe.flac", pool);
    pool.waitIdle();
    EXPECT_FALSE(ch.tryRecv().has_value()) << "a pipe named like audio is not added";
}
