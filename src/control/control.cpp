/*
 * Turns client operations into queue commands and passes them to command(), which may wait for
 * room. AddTrack goes through addPathToQueue instead, since a path can stand for many commands.
 * Where published state is needed, it is copied under svc_.mu and the lock is released before
 * anything is sent or written.
 */
#include "control/control.h"

#include "core/error.h"
#include "control/add_path.h"
#include "queue/session.h"

namespace velmo::control {

bool Control::noAutoplay() const { return control::noAutoplay(svc_); }

bool Control::offer(QueueCmd c) { return offerQueueCmd(svc_, std::move(c)); }

void Control::command(QueueCmd c, Duration wait) { sendQueueCmd(svc_, std::move(c), wait); }

void Control::PlayPause() {
    bool playing;
    {
        // The inner block ends the lock before command() runs, so a wait for room in the queue
        // does not hold up other users of the service lock.
        std::lock_guard<std::mutex> g(svc_.mu);
        playing = svc_.stPlaying;
    }
    command({playing ? QueueCmdPause : QueueCmdResume, {}});
}

void Control::Next() { command({QueueCmdNext, {}}); }
void Control::Previous() { command({QueueCmdPrev, {}}); }
void Control::Seek(int64_t ms) { command({QueueCmdSeek, ms}); }
void Control::PlayAt(int64_t index) { command({QueueCmdPlayAt, index}); }
void Control::Shuffle() { command({QueueCmdShuffle, {}}); }

void Control::SetRepeat(const std::string& mode) {
    // Checked before sending, so the queue task sees one of these three words.
    if (mode != "off" && mode != "one" && mode != "all") throw Error("invalid repeat mode");
    command({QueueCmdSetRepeat, mode});
}

void Control::ClearOthers() { command({QueueCmdClearOthers, {}}); }
void Control::ClearAll() { command({QueueCmdClear, {}}); }
void Control::RemoveTrack(int64_t index) { command({QueueCmdRemove, index}); }
void Control::MoveTrack(int32_t from, int32_t to) { command({QueueCmdMove, MoveArgs{from, to}}); }
void Control::AddTrack(const std::string& path) { addPathToQueue(svc_, path, jobs_); }
void Control::PlayTrackNext(const std::string& path) { command({QueueCmdPlayNext, path}); }

void Control::saveSessionPosition() {
    int current;
    int64_t pos;
    {
        // Index and position are copied under one lock, so the saved pair belongs together.
        std::lock_guard<std::mutex> g(svc_.mu);
        current = svc_.stCurrent;
        pos = svc_.stPosition;
    }
    queue::writeSessionPos(current, pos);
}

} // namespace velmo::control
