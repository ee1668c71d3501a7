#pragma once
// The queue task: the only owner of the play queue. Everyone else sends it a
// QueueCmd; it drives the player, asks the scanner for analyses, publishes
// the queue and keeps the session files current.
#include "core/channel.h"
#include "core/clock.h"
#include "core/messages.h"
#include "service/service.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmo::queue {

// What the task needs from the library and the rest of the daemon; the real
// ones are in realQueueHooks(), tests plug in their own.
struct QueueHooks {
    // Tags of the file; nullptr when unreadable.
    std::function<std::shared_ptr<const TrackTags>(const std::string&)> readTags;
    // Tags kept in the library; nullptr when none.
    std::function<std::shared_ptr<const TrackTags>(const std::string&)> libLoadTags;
    // "file://" address of the entry's cover art, or "".
    std::function<std::string(const TrackInfo&)> bestArtPath;
    // Background jobs (run through spawn).
    std::function<void(const std::string&)> removeFromLibraryIfLocal;
    std::function<void(const std::string&)> deleteTempFile;
    std::function<void(TrackRef)> emitLyricsForTrack;
    // Runs a background job; the daemon starts a detached thread.
    std::function<void(std::function<void()>)> spawn;
};

// The daemon's hooks: library, tags, art cache, lyrics.
QueueHooks realQueueHooks(service::dbusService& svc);

struct QueueChannels {
    Chan<QueueCmd>& cmd;
    Chan<PlayerCmd>& player;
    Chan<PlayerEvent>& events;
    Chan<ScanRequest>& scanReq;
    Chan<TrackRef>& scanResults;
    Chan<std::string>& scanStart;
    Chan<std::string>& enrichDone;
};

// The queue list JSON of one publication.
struct QueueItemView {
    std::string title, artist, art, path, scanState;
};
std::string queueListJSON(const std::vector<QueueItemView>& items, int current);

// Runs until the command queue is closed (never, in the daemon).
void runQueue(QueueChannels ch, service::dbusService& svc, QueueHooks hooks, Clock& clock = systemClock());

} // namespace velmo::queue
