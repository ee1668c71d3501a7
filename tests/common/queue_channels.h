#pragma once
// The queue task's channels at the daemon's sizes, for the tests and
// benchmarks that run the task on a thread of their own. gtest-free, so a
// benchmark can use it too.
#include "core/channel.h"
#include "core/messages.h"
#include "queue/queue.h"

#include <cstddef>
#include <string>

namespace velmo::testing {

struct QueueTaskChannels {
    // A test that reads the player's commands only now and then widens its
    // queue, so the task never waits for room there.
    explicit QueueTaskChannels(size_t playerRoom = 4) : player(playerRoom) {}

    queue::QueueChannels channels() { return {cmd, player, events, scanReq, scanResults, scanStart, enrichDone}; }

    Chan<QueueCmd> cmd{8};
    Chan<PlayerCmd> player;
    Chan<PlayerEvent> events{4};
    Chan<ScanRequest> scanReq{32};
    Chan<TrackRef> scanResults{4};
    Chan<std::string> scanStart{4}, enrichDone{4};
};

} // namespace velmo::testing
