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
#include <string_view>
#include <vector>

namespace velmo::queue {

// What the task needs from the library and the rest of the daemon; the real
// ones are wired by the daemon, tests plug in their own.
struct QueueHooks {
    // Tags of the file; nullptr when unreadable.
    std::function<std::shared_ptr<const TrackTags>(const std::string&)> readTags;
    // Tags kept in the library; nullptr when none.
    std::function<std::shared_ptr<const TrackTags>(const std::string&)> libLoadTags;
    // "file://" addresses of the entries' cover art ("" for none), in list
    // order. Called for the whole list on every publication, so it must stay
    // cheap for thousands of entries.
    std::function<std::vector<std::string>(const std::vector<TrackRef>&)> artPaths;
    // Background jobs (run through spawn).
    std::function<void(const std::string&)> removeFromLibraryIfLocal;
    std::function<void(const std::string&)> deleteTempFile;
    std::function<void(TrackRef)> emitLyricsForTrack;
    // Runs a background job; the daemon queues it on the job pool.
    std::function<void(std::function<void()>)> spawn;
    // Runs a tag read (readTags, then libLoadTags) away from the task; the
    // daemon queues it on the job pool. Without it the task reads tags
    // itself, as a test's fixed tags allow.
    std::function<void(std::function<void()>)> spawnTagRead;
    // Whether the folder holding path is there; false says the file went
    // with its folder (a medium taken out, a mount gone), which is no reason
    // to give the entry up. Without it the folder is looked at with stat.
    std::function<bool(const std::string&)> folderPresent;
};


struct QueueChannels {
    Chan<QueueCmd>& cmd;
    Chan<PlayerCmd>& player;
    Chan<PlayerEvent>& events;
    Chan<ScanRequest>& scanReq;
    Chan<TrackRef>& scanResults;
    Chan<std::string>& scanStart;
    Chan<std::string>& enrichDone;
};

// The queue list JSON of one publication, written item by item straight
// into a text (no value tree: the list is published whole on every change).
class QueueListWriter {
public:
    explicit QueueListWriter(std::string& out);  // empties out, keeping its room
    void item(std::string_view title, std::string_view artist, std::string_view art, std::string_view path,
              std::string_view scanState);
    void finish(int current);

private:
    std::string& out_;
    size_t count_ = 0;
};

struct QueueItemView {
    std::string title, artist, art, path, scanState;
};
std::string queueListJSON(const std::vector<QueueItemView>& items, int current);

// Runs until the command queue is closed (never, in the daemon).
void runQueue(QueueChannels ch, service::dbusService& svc, QueueHooks hooks, Clock& clock = systemClock());

} // namespace velmo::queue
