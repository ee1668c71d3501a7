// The queue task against what a client may send it: files whose tags take
// long to read, files that fail to open for a moment, indices beyond 32 bits.
#include "core/json.h"
#include "core/scan_result.h"
#include "core/track_tags.h"
#include "queue/queue.h"
#include "../common/queue_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

using namespace velmo;
using namespace velmo::queue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The queue task on a fake clock with tag reads the test runs by hand, in
// whatever order it likes: a read the test holds back is a slow file.
class HostileQueue : public velmo::testing::QueueTaskTest {
protected:
    HostileQueue() : QueueTaskTest("velmo-qhostile") {
        hooks.readTags = [](const std::string& p) -> std::shared_ptr<const TrackTags> {
            auto t = std::make_shared<TrackTags>();
            t->Title = "title of " + p;
            return t;
        };
        hooks.spawn = [this](std::function<void()> job) {
            std::lock_guard<std::mutex> g(mu);
            jobs.push_back(std::move(job));
        };
        hooks.spawnTagRead = [this](std::function<void()> job) {
            std::lock_guard<std::mutex> g(mu);
            tagReads.push_back(std::move(job));
        };
        hooks.removeFromLibraryIfLocal = [this](const std::string& p) {
            std::lock_guard<std::mutex> g(mu);
            unlibraried.push_back(p);
        };
        hooks.folderPresent = [this](const std::string& p) { return !p.starts_with(unmounted); };
    }
    ~HostileQueue() override { stop(); }
    size_t readsWaiting() {
        std::lock_guard<std::mutex> g(mu);
        return tagReads.size();
    }
    // Runs the tag read handed out as number i of those waiting (0: oldest).
    void runRead(size_t i) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(mu);
            ASSERT_LT(i, tagReads.size());
            job = std::move(tagReads[i]);
            tagReads.erase(tagReads.begin() + static_cast<long>(i));
        }
        // The read hands its result to the task through a channel the test
        // does not see: the task has taken it once it parked again after it.
        const auto parked = clock.parks();
        job();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (clock.parks() <= parked && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(clock.parks(), parked) << "the task never took the read's result";
        settle();
    }
    void runAllReads() {
        while (readsWaiting()) runRead(0);
    }
    void publish() {
        clock.advance(150ms);
        settle();
    }

    std::string unmounted = "/media/gone/";
    std::mutex mu;
    std::vector<std::function<void()>> jobs;
    std::deque<std::function<void()>> tagReads;
    std::vector<std::string> unlibraried;
};

} // namespace

// A read that never comes back must not hold the task: it goes on taking
// commands and editing the queue, and only what it hands the player waits
// for the tags, in the order it was given.
TEST_F(HostileQueue, TagReadsRunOffTheTaskAndThePlayerGetsEntriesWithTheirTags) {
    start();
    send({QueueCmdAdd, std::string("/m/slow.mp3")});
    send({QueueCmdAdd, std::string("/m/b.mp3")});
    send({QueueCmdPause, {}});
    send({QueueCmdAdd, std::string("/m/c.mp3")});
    send({QueueCmdRemove, int64_t{2}});
    send({QueueCmdShuffle, {}});
    send({QueueCmdSetRepeat, std::string("all")});
    EXPECT_TRUE(takePlayer().empty()) << "nothing reaches the player before the tags of what it plays";
    EXPECT_EQ(readsWaiting(), 2u) << "two reads at a time; the rest wait in the task";

    // Reads come back in any order: each fills its own entry.
    runRead(1);
    EXPECT_TRUE(takePlayer().empty());
    runRead(0);
    runAllReads();
    const auto cmds = takePlayer();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0].Type, PlayerCmdPlay);
    EXPECT_EQ(play(cmds[0]).Current->Path, "/m/slow.mp3");
    // The commands come as they were made (play, next entry, pause, ...),
    // and every entry handed over carries its tags.
    std::vector<int32_t> types;
    for (const auto& c : cmds) {
        types.push_back(c.Type);
        std::vector<TrackRef> given;
        if (c.Type == PlayerCmdPlay) given = {play(c).Current, play(c).Next};
        if (c.Type == PlayerCmdSetNext) given = {std::get<TrackRef>(c.Payload)};
        for (const TrackRef& t : given) {
            if (!t) continue;
            ASSERT_TRUE(t->Tags.load()) << t->Path;
            EXPECT_EQ(t->Tags.load()->Title, "title of " + t->Path);
        }
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[1], PlayerCmdSetNext);
    EXPECT_EQ(types[2], PlayerCmdPause) << "the pause given after the adds still follows them";
    publish();
    for (const auto& title : column("t")) EXPECT_EQ(title.rfind("title of /m/", 0), 0u) << title;
    EXPECT_EQ(column("f").size(), 2u);
}

// The entry about to play is read before a long backlog of others.
TEST_F(HostileQueue, ThePlayersEntryIsReadBeforeTheBacklog) {
    start();
    for (int i = 0; i < 6; ++i) send({QueueCmdAdd, "/m/" + std::to_string(i) + ".mp3", false, true});
    runAllReads();
    takePlayer();
    for (int i = 6; i < 40; ++i) send({QueueCmdAdd, "/m/" + std::to_string(i) + ".mp3", false, true});
    send({QueueCmdPlayAt, int64_t{39}});
    // The two reads under way were handed out first; the third is entry 39.
    runRead(0);
    runRead(0);
    const auto before = playerTypes();
    EXPECT_EQ(std::find(before.begin(), before.end(), PlayerCmdPlay), before.end()) << "played before its tags";
    runRead(0);
    const auto types = playerTypes();
    ASSERT_FALSE(types.empty()) << "entry 39 was not read ahead of the backlog";
    EXPECT_NE(std::find(types.begin(), types.end(), PlayerCmdPlay), types.end());
}

// A clear forgets the reads still to come.
TEST_F(HostileQueue, ClearDropsPendingReads) {
    start();
    for (int i = 0; i < 30; ++i) send({QueueCmdAdd, "/m/" + std::to_string(i) + ".mp3", false, true});
    send({QueueCmdClear, {}});
    size_t ran = 0;
    while (readsWaiting()) {
        runRead(0);
        ++ran;
    }
    EXPECT_LE(ran, 2u) << "only the reads already under way run";
    send({QueueCmdAdd, std::string("/m/new.mp3")});
    runAllReads();
    const auto cmds = takePlayer();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(play(cmds.back()).Current->Path, "/m/new.mp3");
}

// Only a file that is not there (its folder is) or cannot be decoded leaves
// the queue and the library; running out of descriptors, memory or a
// medium does not.
TEST_F(HostileQueue, TransientOpenFailuresKeepTheEntry) {
    struct Case {
        const char* what;
        std::string path;
        int err;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"descriptors (process)", "/m/a.mp3", EMFILE, true},
        {"descriptors (system)", "/m/a.mp3", ENFILE, true},
        {"memory", "/m/a.mp3", ENOMEM, true},
        {"read error", "/m/a.mp3", EIO, true},
        {"try again", "/m/a.mp3", EAGAIN, true},
        {"medium taken out", unmounted + "a.mp3", ENOENT, true},
        {"file deleted", "/m/a.mp3", ENOENT, false},
        {"format error", "/m/a.mp3", 0, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send({QueueCmdClear, {}});
        {
            std::lock_guard<std::mutex> g(mu);
            unlibraried.clear();
            jobs.clear();
        }
        send({QueueCmdAdd, c.path});
        send({QueueCmdAdd, std::string("/m/other.mp3")});
        runAllReads();
        takePlayer();
        while (scanReq.tryRecv()) {
        }
        auto bad = std::make_shared<TrackInfo>(c.path);
        bad->ScanErr = "open " + c.path + ": failed";
        bad->ScanErrno = c.err;
        scanResults.send(bad);
        settle();
        publish();
        std::vector<std::function<void()>> spawned;
        {
            std::lock_guard<std::mutex> g(mu);
            spawned.swap(jobs);
        }
        for (auto& j : spawned) j();
        const auto paths = column("f");
        EXPECT_EQ(paths.size(), c.stays ? 2u : 1u);
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(unlibraried.empty(), c.stays);
        if (!c.stays) continue;
        // Tried again when played: playing it asks for its analysis anew.
        cmd.send({QueueCmdPlayAt, int64_t{1}});
        cmd.send({QueueCmdPlayAt, int64_t{0}});
        settle();
        bool asked = false;
        while (auto r = scanReq.tryRecv()) asked = asked || r->Path == c.path;
        EXPECT_TRUE(asked) << "the entry is not tried again when played";
    }
}

// Indices arrive as 64-bit values and are range-checked as such: 2^32 is
// not entry 0.
TEST_F(HostileQueue, IndicesBeyond32BitsNameNoEntry) {
    start();
    for (const char* p : {"/m/a.mp3", "/m/b.mp3"}) send({QueueCmdAdd, std::string(p)});
    runAllReads();
    takePlayer();
    for (int64_t bad : {int64_t{1} << 32, (int64_t{1} << 32) + 1, -(int64_t{1} << 32), INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(bad);
        send({QueueCmdRemove, bad});
        send({QueueCmdPlayAt, bad});
        EXPECT_TRUE(takePlayer().empty());
    }
    publish();
    EXPECT_EQ(column("f"), (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3"}));
    EXPECT_EQ(queueList().find("current")->asInt(), 0);
}
