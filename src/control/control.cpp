/*
 * Turns client operations into queue commands that are offered without waiting, copying playback
 * state under the service mutex where a decision or a save needs it. The methods that send
 * commands ignore the result of the offer, so a dropped command looks like any other call. Adding
 * a path also uses the job pool, where folders and playlists can wait for room.
 */
#include "control/control.h"

#include "core/error.h"
#include "control/add_path.h"
#include "queue/session.h"

namespace velmo::control {

bool Control::noAutoplay() const { return control::noAutoplay(svc_); }

bool Control::offer(QueueCmd c) { return offerQueueCmd(svc_, std::move(c)); }

void Control::PlayPause() {
    bool playing;
    {
        std::lock_guard<std::mutex> g(svc_.mu);
        playing = svc_.stPlaying;
    }
    offer({playing ? QueueCmdPause : QueueCmdResume, {}});
}

void Control::Next() { offer({QueueCmdNext, {}}); }
void Control::Previous() { offer({QueueCmdPrev, {}}); }
void Control::Seek(int64_t ms) { offer({QueueCmdSeek, ms}); }
void Control::PlayAt(int64_t index) { offer({QueueCmdPlayAt, index}); }
void Control::Shuffle() { offer({QueueCmdShuffle, {}}); }

void Control::SetRepeat(const std::string& mode) {
    if (mode != "off" && mode != "one" && mode != "all") throw Error("invalid repeat mode");
    offer({QueueCmdSetRepeat, mode});
}

void Control::ClearOthers() { offer({QueueCmdClearOthers, {}}); }
void Control::ClearAll() { offer({QueueCmdClear, {}}); }
void Control::RemoveTrack(int64_t index) { offer({QueueCmdRemove, index}); }
void Control::MoveTrack(int32_t from, int32_t to) { offer({QueueCmdMove, MoveArgs{from, to}}); }
void Control::AddTrack(const std::string& path) { addPathToQueue(svc_, path, jobs_); }
void Control::PlayTrackNext(const std::string& path) { offer({QueueCmdPlayNext, path}); }

void Control::saveSessionPosition() {
    int current;
    int64_t pos;
    {
        // One lock covers both values so that entry and position belong together, and it is
        // released before the write so that other users of the state are not held up.
        std::lock_guard<std::mutex> g(svc_.mu);
        current = svc_.stCurrent;
        pos = svc_.stPosition;
    }
    queue::writeSessionPos(current, pos);
}

} // namespace velmo::control
