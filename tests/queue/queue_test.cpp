/*
 * Drives the queue task through its command, event and scan channels and checks what comes out:
 * player commands, scan requests, published signals and the saved session. A test typically sends
 * something, lets the task settle and then drains the player or scan channel, so that a later
 * check sees just what its own step caused. Time is a fake clock moved by hand, which lets the
 * debounce and the save interval be tested to the millisecond. Tags come from a map in the
 * fixture, and spawned jobs wait in a list until a test runs them. The last test calls the list
 * writer directly and needs no task.
 */
#include "core/json.h"
#include "core/scan_result.h"
#include "core/track_tags.h"
#include "queue/queue.h"
#include "queue/session.h"
#include "../common/queue_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

using namespace velmo;
using namespace velmo::queue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The defaults leave 10 seconds of silence at the end (200000 - 190000 ms) and 1.4 seconds at the
// start. ScanResults passes 0 as the end offset to check the case where no end is known.
std::shared_ptr<const ScanResult> scanned(int durationMs = 200000, int endMs = 190000) {
    auto r = std::make_shared<ScanResult>();
    r->HasLUFS = true;
    r->LUFS = -11;
    r->DurationMs = durationMs;
    r->EndOffsetMs = endMs;
    r->StartOffsetMs = 1400;
    r->Envelope = {0.5f, 0.5f};
    return r;
}

// The queue task on a fake clock, a recording signal sink and channels wide
// enough that the test never has to act as the player or the scanner.
class QueueTask : public velmo::testing::QueueTaskTest {
protected:
    // The hooks are filled in before start() runs the task; a test that wants another hook has to
    // replace it before that too, as TimersFireWhileCommandsKeepArriving does.
    QueueTask() : QueueTaskTest("velmo-queue") {
        // A path that is not in the map has no tags at all, and the queue then shows its file
        // name. The lookup takes no lock, so tests fill the map before start().
        hooks.readTags = [this](const std::string& p) -> std::shared_ptr<const TrackTags> {
            auto it = tags.find(p);
            return it == tags.end() ? nullptr : std::make_shared<const TrackTags>(it->second);
        };
        // Nothing runs here: the job is kept, and the test decides when its effects happen. The
        // lock is needed because the call comes from the task while the fixture belongs to the
        // test's thread.
        hooks.spawn = [this](std::function<void()> job) {
            std::lock_guard<std::mutex> g(jobsMu);
            jobs.push_back(std::move(job));
        };
        // Tests look at this list and the next one after running the collected jobs, since that is
        // when the removals show up in them.
        hooks.deleteTempFile = [this](const std::string& p) { deleted.push_back(p); };
        hooks.removeFromLibraryIfLocal = [this](const std::string& p) { unlibraried.push_back(p); };
    }
    // Stopping here and not in a base destructor matters: the hooks use members of this class, and
    // those are gone by the time a base destructor runs.
    ~QueueTask() override { stop(); }
    // The third field of the command stays false here. Tests that restore a session set it on the
    // first entry and so build the command themselves.
    void add(const std::string& path, bool noAutoplay = false) {
        send({QueueCmdAdd, path, false, noAutoplay});
    }
    // Carries no track. A test that must say which track the player went on with sends the event
    // itself, with the track as third field.
    void event(int32_t type, int64_t payload = 0) {
        events.send({type, payload});
        settle();
    }
    // Takes what is in the channel now and does not wait for more, so the task must have settled
    // first. A second call returns just the requests made since.
    std::vector<ScanRequest> takeScans() {
        std::vector<ScanRequest> out;
        while (auto r = scanReq.tryRecv()) out.push_back(*r);
        return out;
    }
    // Read from the queue list as published, not from the task's own state: a change still waiting
    // for the debounce does not show here yet. It is -1 when the queue is empty.
    int current() {
        const json::Value list = queueList();
        return static_cast<int>(list.find("current")->asInt());
    }
    std::vector<std::string> paths() { return column("f"); }
    // Copied under the sink's lock because the task may be recording at the same time. The order
    // of arrival is kept, so back() is the latest value sent.
    std::vector<velmo::testing::Recorded> signals(const std::string& name) {
        std::lock_guard<std::mutex> g(rec.mu);
        std::vector<velmo::testing::Recorded> out;
        for (auto& r : rec.got)
            if (r.name == name) out.push_back(r);
        return out;
    }
    // Three files queued, the first playing; player commands and scans drained.
    void threeTracks() {
        // The 150 ms let the debounced publication of the adds happen here, so that a test
        // counting publications afterwards does not get this one mixed in.
        start();
        add("/m/a.mp3");
        add("/m/b.mp3");
        add("/m/c.mp3");
        clock.advance(150ms);
        settle();
        takePlayer();
        takeScans();
    }

    std::map<std::string, TrackTags> tags;
    std::mutex jobsMu;
    std::vector<std::function<void()>> jobs;
    std::vector<std::string> deleted, unlibraried;
};

} // namespace

TEST_F(QueueTask, FirstAddStartsEntryZeroAndRequestsItsAnalysisOnce) {
    start();
    add("/m/a.mp3");
    // A start on an idle player is a single play command: there is nothing to stop, and with one
    // entry there is no next track to name.
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdPlay);
    EXPECT_EQ(play(cmds[0]).Current->Path, "/m/a.mp3");
    EXPECT_FALSE(play(cmds[0]).Next);
    EXPECT_FALSE(play(cmds[0]).StartPaused);
    auto scans = takeScans();
    ASSERT_EQ(scans.size(), 1u) << "the start finds the add's request pending";
    EXPECT_EQ(scans[0].Priority, 0);
    // The same path may be queued twice, but pending analyses are kept by path, so the second
    // entry shares the request of the first.
    add("/m/a.mp3");
    EXPECT_TRUE(takeScans().empty()) << "the same path is requested once until its result";
}

TEST_F(QueueTask, BurstOfAddsPublishesOnceAfterTheDebounce) {
    start();
    add("/m/a.mp3");  // starts playback: the start publishes by itself
    const int before = count("queueList");
    // The wait restarts with each add. With b at 0 ms, c at 100 and d at 200, the list is due at
    // 350: nothing at 349, one publication at 350. Counted from b, it would have come at 150, in
    // the middle of the burst.
    add("/m/b.mp3");
    clock.advance(100ms);
    settle();
    add("/m/c.mp3");
    clock.advance(100ms);
    settle();
    add("/m/d.mp3");
    EXPECT_EQ(count("queueList"), before) << "adds publish nothing by themselves";
    clock.advance(149ms);
    settle();
    EXPECT_EQ(count("queueList"), before);
    clock.advance(1ms);
    settle();
    EXPECT_EQ(count("queueList"), before + 1);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"}));
    // Four adds give two commands: the play for a and a set-next for b. Adding c and d leaves the
    // entry after a unchanged, so the player hears nothing of them.
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].Type, PlayerCmdSetNext);
    EXPECT_EQ(std::get<TrackRef>(cmds[1].Payload)->Path, "/m/b.mp3");
}

// The scanner keeps pace with a burst of adds, starting one analysis per
// add; those starts must not turn the burst back into one publication per
// track, nor, after it, publish the whole list once per analysis.
TEST_F(QueueTask, ScanStartsRideOnTheDebouncedPublication) {
    start();
    add("/m/a.mp3");
    const int before = count("queueList");
    // The adds come at 0, 100 and 200 ms and the loop ends at 300, so the publication is due at
    // 350, after the further 50 ms below. A start that kept its own 150 ms limit here would
    // publish inside the loop.
    for (const char* p : {"/m/b.mp3", "/m/c.mp3", "/m/d.mp3"}) {
        add(p);
        scanStart.send(p);
        settle();
        clock.advance(100ms);
        settle();
    }
    EXPECT_EQ(count("queueList"), before) << "starts during the burst wait for its publication";
    clock.advance(50ms);
    settle();
    EXPECT_EQ(count("queueList"), before + 1);
    EXPECT_EQ(queueList().find("items")->asArray()[3].find("ss")->asString(), "scanning");

    // Idle: a run of starts is shown once, at most 150 ms after the first.
    for (int i = 0; i < 3; ++i) {
        // The starts come at 0, 60 and 120 ms and the clock ends at 180. Counted from the first,
        // the publication is due at 150 and falls into the last step. If later starts pushed it
        // back as adds do, it would be due at 270 and the count below would be one short.
        scanStart.send("/m/a.mp3");
        settle();
        clock.advance(60ms);
        settle();
    }
    EXPECT_EQ(count("queueList"), before + 2);
    EXPECT_EQ(queueList().find("items")->asArray()[0].find("ss")->asString(), "scanning");
    clock.advance(300ms);
    settle();
    EXPECT_EQ(count("queueList"), before + 2) << "nothing new, nothing published";
    // This entry is already shown as scanning from the burst, yet a new start begins a new wait of
    // 150 ms: nothing at 149, one publication at 150.
    scanStart.send("/m/b.mp3");
    settle();
    clock.advance(149ms);
    settle();
    EXPECT_EQ(count("queueList"), before + 2);
    clock.advance(1ms);
    settle();
    EXPECT_EQ(count("queueList"), before + 3);
}

TEST_F(QueueTask, AddToAFinishedQueueRestartsAtEntryZero) {
    threeTracks();
    // Playing the last entry first means a single finished event reaches the end of the queue.
    send({QueueCmdPlayAt, int64_t{2}});
    takePlayer();
    event(PlayerEvtFinished);  // end of the queue, repeat off
    EXPECT_EQ(playerTypes(), std::vector<int32_t>{PlayerCmdStop});
    EXPECT_EQ(current(), 2);
    // The finished queue keeps its index on 2 but plays nothing. The add starts over at entry 0,
    // neither at the old index nor at the new entry 3, and the lone play command shows that no
    // second stop is sent.
    add("/m/d.mp3");
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(play(cmds[0]).Current->Path, "/m/a.mp3");
}

TEST_F(QueueTask, NoAutoplayAddLoadsPaused) {
    start();
    // The flag belongs to this one add and is separate from the NoAutoplay setting. The track is
    // still handed to the player, but with StartPaused set.
    add("/m/a.mp3", true);
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(play(cmds[0]).StartPaused);
}

TEST_F(QueueTask, RestoredSessionLoadsTheFirstTrackPaused) {
    start();
    send({QueueCmdAdd, std::string("/m/a.mp3"), true, false});
    send({QueueCmdAdd, std::string("/m/b.mp3"), false, false});
    // Index 1 at 12000 ms. The first add has already loaded entry 0, so the restore stops that,
    // loads entry 1 paused and seeks last: the position has to apply to the newly loaded track.
    send({QueueCmdRestorePos, RestorePosArgs{1, 12000}});
    auto cmds = takePlayer();
    std::vector<int32_t> types;
    for (auto& c : cmds) types.push_back(c.Type);
    EXPECT_EQ(types,
              (std::vector<int32_t>{PlayerCmdPlay, PlayerCmdSetNext, PlayerCmdStop, PlayerCmdPlay, PlayerCmdSeek}));
    EXPECT_TRUE(play(cmds[0]).StartPaused);
    EXPECT_EQ(play(cmds[3]).Current->Path, "/m/b.mp3");
    EXPECT_TRUE(play(cmds[3]).StartPaused);
    EXPECT_EQ(std::get<int64_t>(cmds[4].Payload), 12000);
    // A freshly loaded track is at 0 anyway, so the restore sends just the stop and the load.
    send({QueueCmdRestorePos, RestorePosArgs{0, 0}});
    EXPECT_EQ(playerTypes(), (std::vector<int32_t>{PlayerCmdStop, PlayerCmdPlay})) << "no seek to 0";
}

TEST_F(QueueTask, RemovingEntries) {
    threeTracks();
    send({QueueCmdPlayAt, int64_t{2}});
    send({QueueCmdPause, {}});
    takePlayer();
    // The played entry is the last one: the one before it starts, still paused.
    send({QueueCmdRemove, int64_t{2}});
    // With c gone no entry takes its index 2, so the queue falls back to index 1. The pause given
    // before the removal carries over into the new play command.
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdStop);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/b.mp3");
    EXPECT_TRUE(play(cmds[1]).StartPaused);
    EXPECT_EQ(current(), 1);
    // An entry before the current one: the index drops, the player is left alone.
    send({QueueCmdRemove, int64_t{0}});
    // The removed entry was before the current one, so b moves from index 1 to 0 while it stays
    // loaded; a play command here would restart it for no reason.
    EXPECT_TRUE(takePlayer().empty());
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(paths(), std::vector<std::string>{"/m/b.mp3"});
    // Out of range: ignored, the unchanged queue is published again.
    const int before = count("queueList");
    send({QueueCmdRemove, int64_t{5}});
    EXPECT_EQ(count("queueList"), before + 1);
    // The only entry while playing: stopped, nothing starts, the display resets.
    send({QueueCmdRemove, int64_t{0}});
    EXPECT_EQ(playerTypes(), std::vector<int32_t>{PlayerCmdStop});
    EXPECT_EQ(json::write(queueList()), R"({"items":[],"current":-1})");
    EXPECT_EQ(signals("trackInfo").back().args[0], service::SignalArg(std::string()));
    EXPECT_EQ(signals("playingState").back().args[0], service::SignalArg(false));
    // The deletions were handed to spawn and run here. They name the files in the order of
    // removal, and the out-of-range remove has added none.
    for (auto& j : jobs) j();
    EXPECT_EQ(deleted, (std::vector<std::string>{"/m/c.mp3", "/m/a.mp3", "/m/b.mp3"}));
}

TEST_F(QueueTask, MoveAndShuffleKeepTheCurrentEntry) {
    threeTracks();
    add("/m/d.mp3");
    takePlayer();
    // MoveArgs is the old index, then the index the entry has afterwards: a goes from 0 to 3 and
    // the others close up. The index of the current entry follows it.
    send({QueueCmdMove, MoveArgs{0, 3}});
    EXPECT_EQ(current(), 3);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/m/b.mp3", "/m/c.mp3", "/m/d.mp3", "/m/a.mp3"}));
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdSetNext);
    EXPECT_FALSE(std::get<TrackRef>(cmds[0].Payload)) << "the current entry is last now";
    // From b, c, d, a, taking c out and putting it at index 3 gives b, d, a, c. The current entry
    // a slides from 3 to 2 although it was not the one moved.
    send({QueueCmdMove, MoveArgs{1, 3}});
    EXPECT_EQ(current(), 2);
    // Where the shuffle puts the current entry is left open; what must hold is that the published
    // index points at a. Several rounds make it unlikely that a lucky order hides a mistake.
    for (int i = 0; i < 5; ++i) {
        send({QueueCmdShuffle, {}});
        EXPECT_EQ(paths()[static_cast<size_t>(current())], "/m/a.mp3");
    }
    // Sorted, the paths show that the shuffles neither lost nor doubled an entry, whatever the
    // order came out as.
    auto p = paths();
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"}));
}

TEST_F(QueueTask, PreviousRestartsOrGoesBackAtThreeSeconds) {
    threeTracks();
    send({QueueCmdPlayAt, int64_t{2}});
    takePlayer();
    // The limit itself still goes back: at 3001 ms Previous seeks to 0 in the same track, at 3000
    // it stops and plays the entry before.
    event(PlayerEvtPosition, 3001);
    send({QueueCmdPrev, {}});
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdSeek);
    EXPECT_EQ(std::get<int64_t>(cmds[0].Payload), 0);
    event(PlayerEvtPosition, 3000);
    send({QueueCmdPrev, {}});
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/b.mp3");
}

TEST_F(QueueTask, RepeatModesAtTheEnd) {
    threeTracks();
    send({QueueCmdPlayAt, int64_t{2}});
    send({QueueCmdSetRepeat, std::string("all")});
    takePlayer();
    // Entry 2 is the last. Even with repeat all the player gets no next track when it asks for
    // one; the wrap to entry 0 happens on the finished event, as a stop and a new play.
    event(PlayerEvtNeedNext);
    EXPECT_TRUE(takePlayer().empty()) << "no crossfade into entry 0";
    event(PlayerEvtFinished);
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/a.mp3");
    EXPECT_FALSE(play(cmds[1]).StartPaused);

    // The mode changes while a plays with b to follow. Under repeat one a follows itself, so the
    // player must be told at once or it would fade into b.
    send({QueueCmdSetRepeat, std::string("one")});
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u) << "the following entry is now the current one itself";
    EXPECT_EQ(cmds[0].Type, PlayerCmdSetNext);
    EXPECT_EQ(std::get<TrackRef>(cmds[0].Payload)->Path, "/m/a.mp3");
    event(PlayerEvtNeedNext);
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<TrackRef>(cmds[0].Payload)->Path, "/m/a.mp3");
    // An explicit Next under repeat one starts the same entry again; it does not move on to b.
    send({QueueCmdNext, {}});
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/a.mp3");

    // Modes are matched exactly, case included. An unknown one leaves the mode as it was, so the
    // last signal still says "one".
    for (const char* bad : {"ALL", "", "One"}) send({QueueCmdSetRepeat, std::string(bad)});
    EXPECT_EQ(std::get<std::string>(signals("repeatMode").back().args[0]), "one");
}

TEST_F(QueueTask, CrossfadeCompletionAdvancesAndPreloads) {
    threeTracks();
    // The player already plays b when this event arrives, so the task moves its index and names c
    // as the next track. A play command would restart b from its beginning.
    event(PlayerEvtNextStarted);
    EXPECT_EQ(current(), 1);
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdSetNext);
    EXPECT_EQ(std::get<TrackRef>(cmds[0].Payload)->Path, "/m/c.mp3");
}

TEST_F(QueueTask, NoAutoplayNextKeepsAPausedPlayerPaused) {
    settings.NoAutoplay = true;
    threeTracks();
    send({QueueCmdPause, {}});
    takePlayer();
    // The setting alone does not decide, the player's state does. Next from a pause loads the
    // track paused; after the resume, the same Next plays, with the setting still on.
    send({QueueCmdNext, {}});
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(play(cmds[1]).StartPaused);
    send({QueueCmdResume, {}});
    takePlayer();
    send({QueueCmdNext, {}});
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_FALSE(play(cmds[1]).StartPaused);
}

TEST_F(QueueTask, SeekWhileIdleThenResumeStartsThere) {
    threeTracks();
    // The first two events move on to b and c, the third ends the queue, since repeat is off.
    event(PlayerEvtFinished);
    event(PlayerEvtFinished);
    event(PlayerEvtFinished);  // end of the queue
    takePlayer();
    // With nothing loaded there is no track to seek in. The task keeps the position, still signals
    // it so that a display can show it, and passes it on as StartMs of the play command that the
    // resume sends.
    send({QueueCmdSeek, int64_t{42000}});
    EXPECT_TRUE(takePlayer().empty());
    EXPECT_EQ(std::get<int32_t>(signals("position").back().args[0]), 42000);
    send({QueueCmdResume, {}});
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(play(cmds[0]).StartMs, 42000);
    send({QueueCmdSeek, int64_t{-5000}});
    cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(cmds[0].Payload), 0) << "a seek before the start goes to the start";
}

TEST_F(QueueTask, ScanResults) {
    threeTracks();
    add("/m/d.mp3");
    clock.advance(150ms);
    settle();
    takePlayer();
    const int lists = count("queueList");
    // A far entry: only queueScanState.
    auto far = std::make_shared<TrackInfo>("/m/d.mp3");
    far->Scan = scanned();
    scanResults.send(far);
    settle();
    // The entry is neither current nor next, so the player need not know. A single signal with
    // index and state replaces a publication of the whole list.
    EXPECT_EQ(count("queueList"), lists);
    ASSERT_EQ(signals("queueScanState").size(), 1u);
    EXPECT_EQ(signals("queueScanState")[0].args, (service::SignalArgs{int32_t{3}, std::string("scanned")}));
    // The next entry: set-next again and a publication.
    auto next = std::make_shared<TrackInfo>("/m/b.mp3");
    next->Scan = scanned();
    scanResults.send(next);
    settle();
    // The player has b already, but without its analysis. Set-next is sent again so that it can
    // use the analysis for the transition.
    EXPECT_EQ(playerTypes(), std::vector<int32_t>{PlayerCmdSetNext});
    EXPECT_EQ(count("queueList"), lists + 1);
    // The current entry: scan result to the player, loudness and silence signals.
    auto cur = std::make_shared<TrackInfo>("/m/a.mp3");
    // An end offset of 0 must not be read as 200 seconds of silence after the music. silenceInfo
    // gives 1 for the start, 1400 ms in whole seconds, and 0 for the end.
    cur->Scan = scanned(200000, 0);
    scanResults.send(cur);
    settle();
    EXPECT_EQ(playerTypes(), std::vector<int32_t>{PlayerCmdScanResult});
    EXPECT_EQ(signals("lufs").back().args, (service::SignalArgs{-11.0}));
    EXPECT_EQ(signals("silenceInfo").back().args, (service::SignalArgs{int32_t{1}, int32_t{0}}));
    const json::Value list = queueList();
    auto items = list.find("items")->asArray();
    EXPECT_EQ(items[0].find("ss")->asString(), "scanned");
    // A result for a path no longer queued is dropped.
    auto gone = std::make_shared<TrackInfo>("/m/zzz.mp3");
    gone->Scan = scanned();
    scanResults.send(gone);
    settle();
    // The result may arrive after its entry was removed; it is looked up by path and, if none
    // matches, has no effect on the player.
    EXPECT_TRUE(takePlayer().empty());
}

TEST_F(QueueTask, FailedAnalysisRemovesTheEntryWithANotice) {
    threeTracks();
    auto bad = std::make_shared<TrackInfo>("/m/a.mp3");
    // No errno is set on this result. That makes it a fault of the file itself, like the format
    // error in the hostile tests, and not a passing failure that would keep the entry.
    bad->ScanErr = "open /m/a.mp3: bad header";
    scanResults.send(bad);
    settle();
    ASSERT_EQ(signals("notice").size(), 1u);
    EXPECT_EQ(std::get<std::string>(signals("notice")[0].args[0]), "Cannot play: a");
    // The failed entry was the current one, so the player is stopped and b, which moves up to
    // index 0, starts in its place.
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdStop);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/b.mp3");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/m/b.mp3", "/m/c.mp3"}));
    // The entry leaves the queue at once, but its removal from the library is a spawned job and
    // shows up when the job runs.
    for (auto& j : jobs) j();
    EXPECT_EQ(unlibraried, std::vector<std::string>{"/m/a.mp3"});
}

TEST_F(QueueTask, QueueJsonAndScanStates) {
    // The four files cover the ways to a title: a tag with characters to escape, a tag without a
    // title, and two files without tags. The fallback is the file name less its last extension, so
    // "01 - Song.final.mp3" gives "01 - Song.final" and "README" stays whole.
    tags["/m/tagged.flac"] = TrackTags{};
    tags["/m/tagged.flac"].Title = "Fish & <Chips>";
    tags["/m/tagged.flac"].Artist = "Band";
    tags["/m/notitle.ogg"] = TrackTags{};
    tags["/m/notitle.ogg"].Artist = "Someone";
    start();
    add("/music/01 - Song.final.mp3");
    add("/m/tagged.flac");
    add("/m/notitle.ogg");
    add("/m/README");
    scanStart.send("/m/tagged.flac");
    settle();
    clock.advance(150ms);
    settle();
    std::string list;
    {
        // Taken as raw text under the service's lock and not parsed: key order and the escapes for
        // &, < and > are part of what is checked, and parsing would hide both.
        std::lock_guard<std::mutex> g(svc.mu);
        list = svc.stQueueList;
    }
    EXPECT_EQ(list,
              R"({"items":[)"
              R"({"i":0,"t":"01 - Song.final","a":"","p":"","f":"/music/01 - Song.final.mp3","ss":"queued"},)"
              R"({"i":1,"t":"Fish \u0026 \u003cChips\u003e","a":"Band","p":"","f":"/m/tagged.flac","ss":"scanning"},)"
              R"({"i":2,"t":"notitle","a":"Someone","p":"","f":"/m/notitle.ogg","ss":"queued"},)"
              R"({"i":3,"t":"README","a":"","p":"","f":"/m/README","ss":"queued"}],"current":0})");
    // By now the session file is written as well: one path per line, the last line ended too, and
    // no header. Comparing the size is enough to notice an extra or a missing line.
    EXPECT_EQ(fs::file_size(root + "/zq.orvane/velmo/session.m3u"),
              std::string("/music/01 - Song.final.mp3\n/m/tagged.flac\n/m/notitle.ogg\n/m/README\n").size());
}

TEST_F(QueueTask, PeriodicPositionSaveWhilePlaying) {
    threeTracks();
    // The report alone saves nothing the test looks for; the save comes from the 10-second timer
    // and writes the current index with the last known position.
    event(PlayerEvtPosition, 61500);
    clock.advance(10s);
    settle();
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{0, 61500}));
}

TEST_F(QueueTask, PlayNextOnAnEmptyQueue) {
    start();
    // There is no current entry to insert after, so the file becomes entry 0 and starts as a first
    // add would.
    send({QueueCmdPlayNext, std::string("/m/x.mp3")});
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(play(cmds[0]).Current->Path, "/m/x.mp3");
    EXPECT_EQ(current(), 0);
}

TEST_F(QueueTask, WrongPayloadsAreIgnored) {
    threeTracks();
    // Payloads are not converted: the text "0" does not remove entry 0, and the floating-point 1.0
    // does not play entry 1. Command number 99 is unknown and changes nothing either.
    send({QueueCmdRemove, std::string("0")});
    send({QueueCmdPlayAt, 1.0});
    send({QueueCmdSeek, std::string("10")});
    send({99, {}});
    EXPECT_TRUE(takePlayer().empty());
    EXPECT_EQ(paths().size(), 3u);
}

// ---------------------------------------------------------------- the known position

TEST_F(QueueTask, RestoredAndSoughtPositionsAreTheKnownPosition) {
    start();
    // p[3] is the letter of the file name, so just the first entry carries the flag of a restored
    // session and is loaded paused.
    for (const char* p : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"})
        send({QueueCmdAdd, std::string(p), p[3] == 'a', false});
    send({QueueCmdRestorePos, RestorePosArgs{2, 95000}});
    takePlayer();
    // A report the paused player cannot have sent (from before the restore).
    event(PlayerEvtPosition, 0);
    clock.advance(10s);
    settle();
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{2, 95000})) << "the 10-second save";
    // Previous well into the track restarts it in place.
    send({QueueCmdPrev, {}});
    // The restored 95000 ms count as the position although the player has reported nothing valid
    // yet. They are beyond the 3-second limit, so Previous seeks to 0 and the index stays at 2.
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Type, PlayerCmdSeek);
    EXPECT_EQ(std::get<int64_t>(cmds[0].Payload), 0);
    EXPECT_EQ(current(), 2);

    // A seek while paused is what the next save writes.
    send({QueueCmdSeek, int64_t{42000}});
    clock.advance(10s);
    settle();
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{2, 42000}));
    // Playing again, the player's reports count.
    send({QueueCmdResume, {}});
    event(PlayerEvtPosition, 43000);
    clock.advance(10s);
    settle();
    EXPECT_EQ(loadSessionPos(), (std::pair<int, int64_t>{2, 43000}));
}

// ---------------------------------------------------------------- the player's next track

// Every change of the entry after the current one reaches the player as a
// set-next naming the new one (none at the end); others send nothing.
TEST_F(QueueTask, EveryChangeOfTheFollowingEntryIsToldToThePlayer) {
    struct Case {
        const char* what;
        std::vector<QueueCmd> cmds;
        const char* next;  // nullptr: no set-next; "" set-next with none
    };
    // Each case starts with a playing, followed by b, c, d. Move {1, 3} gives a, c, d, b, so c
    // follows now. Move {3, 0} gives d, a, b, c: the index of a changes, but b still follows it
    // and nothing is sent.
    const std::vector<Case> cases = {
        {"remove the next entry", {{QueueCmdRemove, int64_t{1}}}, "/m/c.mp3"},
        {"remove an entry further on", {{QueueCmdRemove, int64_t{3}}}, nullptr},
        {"move another entry in between", {{QueueCmdMove, MoveArgs{2, 1}}}, "/m/c.mp3"},
        {"move the next entry away", {{QueueCmdMove, MoveArgs{1, 3}}}, "/m/c.mp3"},
        {"move an entry before the current one", {{QueueCmdMove, MoveArgs{3, 0}}}, nullptr},
        {"move the current entry to the end", {{QueueCmdMove, MoveArgs{0, 3}}}, ""},
        {"clear the others", {{QueueCmdClearOthers, {}}}, ""},
        {"repeat one", {{QueueCmdSetRepeat, std::string("one")}}, "/m/a.mp3"},
        {"repeat all", {{QueueCmdSetRepeat, std::string("all")}}, nullptr},
        {"repeat one, then off", {{QueueCmdSetRepeat, std::string("one")}, {QueueCmdSetRepeat, std::string("off")}},
         "/m/b.mp3"},
        {"pause and seek", {{QueueCmdPause, {}}, {QueueCmdSeek, int64_t{5000}}}, nullptr},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case. The clear must come before the adds so that a starts afresh as
        // entry 0, and the mode must be off or b would not be the next entry.
        send({QueueCmdClear, {}});
        send({QueueCmdSetRepeat, std::string("off")});
        for (const char* p : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d.mp3"}) add(p);
        takePlayer();
        for (const auto& q : c.cmds) send(q);
        std::vector<PlayerCmd> setNext;
        for (auto& pc : takePlayer())
            if (pc.Type == PlayerCmdSetNext) setNext.push_back(pc);
        if (!c.next) {
            EXPECT_TRUE(setNext.empty());
            continue;
        }
        // A case may send more than one set-next, and the last one is what the player goes by:
        // "repeat one, then off" names a first and then b again.
        ASSERT_FALSE(setNext.empty());
        const TrackRef t = std::get<TrackRef>(setNext.back().Payload);
        EXPECT_EQ(t ? t->Path : std::string(), c.next);
    }
}

TEST_F(QueueTask, ShuffleTellsThePlayerTheNewFollowingEntry) {
    start();
    for (int i = 0; i < 8; ++i) add("/m/" + std::to_string(i) + ".mp3");
    takePlayer();
    // What the player was last told, starting with the state after the adds. A shuffle that
    // happens to leave the same entry behind the current one may send nothing, and then the old
    // value must still be right.
    std::string told = "/m/1.mp3";
    for (int round = 0; round < 10; ++round) {
        send({QueueCmdShuffle, {}});
        for (auto& pc : takePlayer()) {
            ASSERT_EQ(pc.Type, PlayerCmdSetNext);
            const TrackRef t = std::get<TrackRef>(pc.Payload);
            told = t ? t->Path : "";
        }
        const auto p = paths();
        const size_t cur = static_cast<size_t>(current());
        // If the current entry ended up last, the player must have been told that nothing follows,
        // which is kept here as an empty path.
        EXPECT_EQ(told, cur + 1 < p.size() ? p[cur + 1] : "") << "round " << round;
    }
}

TEST_F(QueueTask, RepeatOneHandsThePlayerTheCurrentEntryAndItsAnalysis) {
    threeTracks();
    send({QueueCmdSetRepeat, std::string("one")});
    takePlayer();
    // Choosing another entry still works under repeat one; from then on b is the track that
    // repeats.
    send({QueueCmdPlayAt, int64_t{1}});
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(play(cmds[1]).Current->Path, "/m/b.mp3");
    EXPECT_EQ(play(cmds[1]).Next, play(cmds[1]).Current) << "the track follows itself";
    // Its analysis: the scan result, and set-next again for the transition.
    auto cur = std::make_shared<TrackInfo>("/m/b.mp3");
    cur->Scan = scanned();
    scanResults.send(cur);
    settle();
    cmds = takePlayer();
    std::vector<int32_t> types;
    for (auto& c : cmds) types.push_back(c.Type);
    EXPECT_EQ(types, (std::vector<int32_t>{PlayerCmdSetNext, PlayerCmdScanResult}));
    EXPECT_EQ(std::get<TrackRef>(cmds[0].Payload)->Path, "/m/b.mp3");
    // The crossfade into itself: the entry stays current, its own analysis
    // goes to the player and it follows itself again.
    event(PlayerEvtNeedNext);
    // The first set-next answers the player's request for a next track. The scan result and the
    // second set-next come from the start of the repeated track: its analysis, then itself again
    // as the one to follow.
    event(PlayerEvtNextStarted);
    EXPECT_EQ(current(), 1);
    cmds = takePlayer();
    types.clear();
    for (auto& c : cmds) types.push_back(c.Type);
    EXPECT_EQ(types, (std::vector<int32_t>{PlayerCmdSetNext, PlayerCmdScanResult, PlayerCmdSetNext}));
    EXPECT_EQ(std::get<std::shared_ptr<const ScanResult>>(cmds[1].Payload), cur->Scan.load());
    EXPECT_EQ(std::get<TrackRef>(cmds[2].Payload)->Path, "/m/b.mp3");
}

TEST_F(QueueTask, CrossfadeMakesTheEntryThePlayerWasGivenCurrent) {
    threeTracks();
    add("/m/d.mp3");
    auto d = std::make_shared<TrackInfo>("/m/d.mp3");
    d->Scan = scanned(150000, 140000);
    // The result arrives while d is entry 3 and is kept with the entry, so it is still at hand
    // when d becomes current later.
    scanResults.send(d);
    settle();
    send({QueueCmdMove, MoveArgs{3, 1}});  // d now follows a
    takePlayer();
    // The order is a, d, b, c now. The event names no track, so the entry after the current one is
    // taken: d gets the index 1, and b is named as the track after it.
    event(PlayerEvtNextStarted);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(paths()[1], "/m/d.mp3");
    auto cmds = takePlayer();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(std::get<std::shared_ptr<const ScanResult>>(cmds[0].Payload), d->Scan.load())
        << "the analysis of the track the player went on with";
    EXPECT_EQ(std::get<TrackRef>(cmds[1].Payload)->Path, "/m/b.mp3");
}

// The fade may already run into the old next when an edit sends another: the
// track the player went on with decides, and one that left the queue meanwhile
// gives way to the entry the queue meant.
TEST_F(QueueTask, TheTrackThePlayerWentOnWithDecides) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        QueueCmd edit;                   // made while the player fades into b
        int wantCurrent;                 // afterwards
        std::string wantStarted;         // a new play command's track, "" for none
        bool wantStop;
    };
    // Moving c in front of b gives a, c, b, and b is found at index 2 with no new play. With b
    // removed from a, b, c the player is stopped and c starts at index 1. With b removed from a, b
    // nothing follows, so the player stops and the index stays at 0.
    const std::vector<Case> cases = {
        {"b moved behind c", {"a", "b", "c"}, {QueueCmdMove, MoveArgs{2, 1}}, 2, "", false},
        {"b removed", {"a", "b", "c"}, {QueueCmdRemove, int64_t{1}}, 1, "/m/c.mp3", true},
        {"b removed, nothing after", {"a", "b"}, {QueueCmdRemove, int64_t{1}}, 0, "", true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send({QueueCmdClear, {}});
        for (const auto& f : c.files) add("/m/" + f + ".mp3");
        clock.advance(150ms);
        settle();
        // The reference is taken from the player's own commands, not made anew, so the event
        // returns the very entry the task handed out. The later command wins: the play for a has
        // no next track yet, the add of b then sends the set-next.
        TrackRef b;
        for (auto& cmd : takePlayer()) {
            if (cmd.Type == PlayerCmdPlay) b = play(cmd).Next;
            if (cmd.Type == PlayerCmdSetNext) b = std::get<TrackRef>(cmd.Payload);
        }
        ASSERT_TRUE(b);
        ASSERT_EQ(b->Path, "/m/b.mp3");
        send(c.edit);
        // Drops what the edit itself sent, so that the commands checked below come from the event
        // alone.
        takePlayer();
        events.send({PlayerEvtNextStarted, 0, b});
        settle();
        EXPECT_EQ(current(), c.wantCurrent);
        std::string started;
        bool stopped = false;
        for (auto& cmd : takePlayer()) {
            if (cmd.Type == PlayerCmdPlay) started = play(cmd).Current->Path;
            if (cmd.Type == PlayerCmdStop) stopped = true;
        }
        EXPECT_EQ(started, c.wantStarted);
        EXPECT_EQ(stopped, c.wantStop);
        takeScans();
    }
}

// ---------------------------------------------------------------- scan priority

TEST_F(QueueTask, StartingAnEntryRaisesItsPendingAnalysisOnce) {
    start();
    for (int i = 0; i < 20; ++i) add("/m/" + std::to_string(i) + ".mp3");
    clock.advance(150ms);
    settle();
    takePlayer();
    auto scans = takeScans();
    ASSERT_EQ(scans.size(), 20u);
    // Once started, an analysis is no longer pending and cannot be brought forward, which is why
    // playing entry 4 below asks nothing for entry 5.
    scanStart.send("/m/5.mp3");  // the scanner is on this one already
    settle();

    struct Case {
        int playAt;
        std::vector<std::pair<std::string, int>> want;  // requests sent again
    };
    // The cases run one after another on the same queue, so each sees the requests raised before
    // it. A lower number is more urgent: 0 for the entry played, 1 for the one after it.
    const Case cases[] = {
        {12, {{"/m/12.mp3", 0}, {"/m/13.mp3", 1}}},
        {12, {}},                    // already at the front: nothing twice
        {4, {{"/m/4.mp3", 0}}},      // the next one is under way
        {0, {}},                     // entry 0 was requested at 0 by the first start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playAt);
        send({QueueCmdPlayAt, int64_t{c.playAt}});
        std::vector<std::pair<std::string, int>> got;
        for (auto& r : takeScans()) got.emplace_back(r.Path, r.Priority);
        EXPECT_EQ(got, c.want);
    }
    send({QueueCmdShuffle, {}});
    EXPECT_TRUE(takeScans().empty()) << "a shuffle re-sends nothing pending";
}

// ---------------------------------------------------------------- temporary files

TEST_F(QueueTask, AFileTwoEntriesHoldIsDeletedWithTheLast) {
    start();
    add("/up/tmp.mp3");
    add("/m/b.mp3");
    add("/up/tmp.mp3");
    // The file leaves the queue at index 2 but is still held by entry 0. Deleting it now would
    // take the file away from an entry that has yet to play it.
    send({QueueCmdRemove, int64_t{2}});
    for (auto& j : jobs) j();
    jobs.clear();
    EXPECT_TRUE(deleted.empty()) << "entry 0 still holds it";
    send({QueueCmdRemove, int64_t{0}});
    for (auto& j : jobs) j();
    EXPECT_EQ(deleted, std::vector<std::string>{"/up/tmp.mp3"});
}

// ---------------------------------------------------------------- timers under load

// Each add takes a second of the fake clock and brings the next add with it
// (the tags are read on the task's own thread): the task always finds a
// command waiting and never runs out its wait, as during a long folder feed.
TEST_F(QueueTask, TimersFireWhileCommandsKeepArriving) {
    // Set on the test's thread and read by the hook on the task's thread, hence atomic. It stays
    // false while the first three tracks are added, so those adds do not start the feed.
    std::atomic<bool> feeding{false};
    int fed = 0;
    std::vector<std::pair<int, int64_t>> saved;
    hooks.readTags = [&](const std::string&) -> std::shared_ptr<const TrackTags> {
        if (!feeding) return nullptr;
        ++fed;
        // On the 12th read the clock has moved 11 seconds since the feed began, so the 10-second
        // save must have run by then, though the task has not been idle once. The 25th read ends
        // the feed.
        if (fed == 12 || fed == 25) saved.push_back(loadSessionPos());
        if (fed < 25) {
            clock.advance(1s);
            // The hook runs on the thread that empties this channel, so a send that waited for
            // room could wait for itself.
            EXPECT_TRUE(cmd.trySend({QueueCmdAdd, std::string("/m/feed" + std::to_string(fed) + ".mp3")}));
        }
        return nullptr;
    };
    threeTracks();
    event(PlayerEvtPosition, 61500);
    feeding = true;
    send({QueueCmdAdd, std::string("/m/feed0.mp3")});
    ASSERT_EQ(fed, 25);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], (std::pair<int, int64_t>{0, 61500})) << "the 10-second save ran during the feed";
    // The burst is published once it ends.
    clock.advance(150ms);
    settle();
    // The three tracks from the start and feed0 to feed24, 25 files, make 28.
    EXPECT_EQ(paths().size(), 28u);
}

// The list text is written without the JSON library's value tree; it must
// say what the library would say, and stay valid UTF-8 whatever the names.
TEST(QueueListText, EscapesAsTheJsonWriterAndRepairsBadUtf8) {
    // The last literal is split before "end" because a hex escape takes in all hex digits that
    // follow, and the e would become part of it.
    const std::vector<std::string> same = {
        "",
        "plain name.mp3",
        "Fish & <Chips> \"live\"",
        "back\\slash\ttab\nline\rret\x01\x1f",
        "caf\xc3\xa9 \xe2\x80\x93 \xe2\x9c\x93 \xf0\x9f\x8e\xb5",  // é – ✓ 🎵
        "sep\xe2\x80\xa8para\xe2\x80\xa9" "end",                       // U+2028, U+2029
    };
    for (const auto& s : same) {
        json::Value o = json::Value::object();
        // One string goes into all five text fields, so an escape missed in any of them shows. The
        // keys are set in the order in which the list text has them.
        o.set("i", int64_t{0}).set("t", s).set("a", s).set("p", s).set("f", s).set("ss", s);
        json::Value v = json::Value::object();
        v.set("items", json::Array{o}).set("current", 0);
        EXPECT_EQ(queueListJSON({{s, s, s, s, s}}, 0), json::write(v, {.htmlSafe = true})) << s;
    }
    const std::vector<std::pair<std::string, std::string>> repaired = {
        {"caf\xe9.mp3", "caf\\ufffd.mp3"},              // Latin-1
        {"a\xc3", "a\\ufffd"},                          // cut short at the end
        {"\xc0\xaf", "\\ufffd\\ufffd"},                 // overlong "/"
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},      // a surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
        {"\xe2\x80", "\\ufffd\\ufffd"},
    };
    for (const auto& [in, want] : repaired) {
        const std::string got = queueListJSON({{"", "", "", in, ""}}, -1);
        EXPECT_EQ(got, R"({"items":[{"i":0,"t":"","a":"","p":"","f":")" + want + R"(","ss":""}],"current":-1})")
            << in;
    }
    EXPECT_EQ(queueListJSON({}, -1), R"({"items":[],"current":-1})");
}
