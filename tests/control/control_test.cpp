/*
 * Calls the operations of a Control and reads back what they put on the command channel. The
 * fixture stands in for the queue task: it holds the channel's receiving end, so a command stays
 * there until the test takes it. State goes the other way, through the service, which a test fills
 * by emit calls or under its mutex before it calls the control. Shutdown is seen by its closed
 * channel and the session file it leaves in the fixture's temporary settings folder.
 */
#include "control/control.h"

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace velmo;
using namespace velmo::control;
namespace fs = std::filesystem;

namespace {

class ControlOps : public ::testing::Test {
protected:
    ControlOps() : settings(defaultSettings()), svc(&settings), ctl(svc, pool) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmo-ctl-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        fs::create_directories(root + "/zq.orvane/velmo");
        svc.QueueCmdCh = &ch;
        svc.ShutdownCh = &shutdown;
    }
    ~ControlOps() override {
        // Members are destroyed in reverse order, so ch goes before pool: a job still running
        // could touch a dead channel or the folder removed below.
        pool.waitIdle();
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root);
    }
    // Takes the one waiting command. With an empty channel it returns type -1 instead of reading
    // an empty optional, so the caller's own type check fails too.
    QueueCmd only() {
        auto c = ch.tryRecv();
        EXPECT_TRUE(c.has_value());
        EXPECT_FALSE(ch.tryRecv().has_value()) << "one command per operation";
        return c.value_or(QueueCmd{-1, {}});
    }

    // Declaration order matters here: svc takes the address of settings, and ctl takes svc and
    // pool, so those come first.
    std::string root;
    Settings settings;
    service::dbusService svc;
    JobPool pool{"test", 1};
    Control ctl;
    Chan<QueueCmd> ch{8};
    Chan<int> shutdown{0};
};

} // namespace

TEST_F(ControlOps, EachOperationOffersItsCommand) {
    struct Case {
        const char* name;
        std::function<void(Control&)> op;
        int32_t type;
        // Variants are equal only when both alternative and value match, which is why the numbers
        // below are spelled as int64_t.
        QueuePayload payload;
    };
    const std::vector<Case> cases = {
        {"Next", [](Control& c) { c.Next(); }, QueueCmdNext, {}},
        {"Previous", [](Control& c) { c.Previous(); }, QueueCmdPrev, {}},
        {"Seek", [](Control& c) { c.Seek(-5); }, QueueCmdSeek, int64_t{-5}},
        {"PlayAt", [](Control& c) { c.PlayAt(3); }, QueueCmdPlayAt, int64_t{3}},
        {"Shuffle", [](Control& c) { c.Shuffle(); }, QueueCmdShuffle, {}},
        {"SetRepeat", [](Control& c) { c.SetRepeat("all"); }, QueueCmdSetRepeat, std::string("all")},
        {"ClearOthers", [](Control& c) { c.ClearOthers(); }, QueueCmdClearOthers, {}},
        {"ClearAll", [](Control& c) { c.ClearAll(); }, QueueCmdClear, {}},
        {"RemoveTrack", [](Control& c) { c.RemoveTrack(7); }, QueueCmdRemove, int64_t{7}},
        {"PlayTrackNext", [](Control& c) { c.PlayTrackNext("/no/such.mp3"); }, QueueCmdPlayNext,
         std::string("/no/such.mp3")},
        {"PlayPause idle", [](Control& c) { c.PlayPause(); }, QueueCmdResume, {}},
    };
    for (const auto& k : cases) {
        k.op(ctl);
        QueueCmd c = only();
        EXPECT_EQ(c.Type, k.type) << k.name;
        EXPECT_EQ(c.Payload, k.payload) << k.name;
        EXPECT_FALSE(c.NoAutoplay) << k.name;
    }
    ctl.MoveTrack(2, 0);
    QueueCmd m = only();
    // An assertion that ends the test, because std::get below throws if the payload is not a
    // MoveArgs.
    ASSERT_EQ(m.Type, QueueCmdMove);
    EXPECT_EQ(std::get<MoveArgs>(m.Payload).From, 2);
    EXPECT_EQ(std::get<MoveArgs>(m.Payload).To, 0);
}

TEST_F(ControlOps, PlayPauseFollowsThePublishedState) {
    svc.emitPlayingState(true);
    ctl.PlayPause();
    ctl.PlayPause();  // before any new state: the same decision
    // Takes the first of the two Pauses, so that only() finds just the second.
    EXPECT_EQ(ch.tryRecv()->Type, QueueCmdPause);
    EXPECT_EQ(only().Type, QueueCmdPause);
    svc.emitPlayingState(false);
    ctl.PlayPause();
    EXPECT_EQ(only().Type, QueueCmdResume);
}

TEST_F(ControlOps, BadRepeatModeIsRefusedAndSendsNothing) {
    // The match is exact: a capital, an empty string or a trailing space is enough to be refused.
    for (const char* bad : {"All", "", "repeat", "off "}) {
        try {
            ctl.SetRepeat(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid repeat mode");
        }
    }
    EXPECT_FALSE(ch.tryRecv().has_value());
}

// A full queue is no silent success: the command waits its moment, then
// fails; without a queue there is nothing to act on and nothing waits.
TEST_F(ControlOps, FullQueueFailsTheCommandAbsentQueueDropsIt) {
    ctl.setCommandWait(std::chrono::milliseconds(50));
    // Eight offers fill ch to its capacity, so Next() below is the ninth and finds no room.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ctl.offer({QueueCmdNext, {}}));
    EXPECT_THROW(ctl.Next(), QueueBusy);
    EXPECT_EQ(ch.size(), 8u);
    while (ch.tryRecv()) {
    }
    svc.QueueCmdCh = nullptr;
    ctl.Next();
    ctl.AddTrack(root);
    EXPECT_FALSE(ctl.offer({QueueCmdNext, {}}));
}

TEST_F(ControlOps, ShutdownSavesThePositionAndClosesOnce) {
    {
        // The inner block releases the mutex before Shutdown(), which has to read these fields
        // itself; a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stCurrent = 2;
        svc.stPosition = 61000;
    }
    ctl.Shutdown();
    EXPECT_TRUE(shutdown.closed());
    json::Value pos = json::parse(readFile(root + "/zq.orvane/velmo/session_pos.json"));
    EXPECT_EQ(pos.find("current")->asInt(), 2);
    EXPECT_EQ(pos.find("positionMs")->asInt(), 61000);
    ctl.Shutdown();  // a second call finds it closed
    EXPECT_TRUE(shutdown.closed());
}

TEST_F(ControlOps, SnapshotIsOneConsistentCopy) {
    svc.emitTrackInfo("T", "A", "B", "file:///a.jpg", "flac", 44100, 16, 1000, -9.5);
    svc.setQueuePaths({"/a", "/b"});
    // Index 1 is the last of two paths, so no entry follows it and canNext depends on the repeat
    // mode set next.
    svc.emitQueueChanged(1);
    svc.emitRepeatMode("all");
    const service::StateSnapshot s = ctl.snapshot();
    EXPECT_EQ(s.title, "T");
    EXPECT_EQ(s.durationMs, 1000);
    EXPECT_EQ(s.current, 1);
    EXPECT_EQ(s.queueLength, 2u);
    EXPECT_TRUE(s.canNext) << "repeat all on the last entry";
    EXPECT_TRUE(s.canSeek);
}
