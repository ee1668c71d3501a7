#pragma once
// Visualisation frames from the sound server's callback to the task that
// sends them on. The callback takes no lock here and never waits, so a
// reader that was preempted (or is busy sending) cannot hold it up; a frame
// that finds the box full is dropped. One producer, one consumer.
#include "mix/viz_frame.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmo::mix {

class vizMailbox {
public:
    explicit vizMailbox(size_t capacity);
    vizMailbox(const vizMailbox&) = delete;
    vizMailbox& operator=(const vizMailbox&) = delete;

    // Producer. False when the frame was dropped (full or closed).
    bool trySend(const VizFrame& f);
    // Consumer: the oldest frame, if any.
    std::optional<VizFrame> tryRecv();
    // Consumer: waits until a frame is there (true) or the box is closed
    // and empty (false).
    bool wait();
    // Any thread: the consumer's wait ends once the frames are taken.
    void close();
    size_t size() const;

private:
    std::vector<VizFrame> slots_;
    std::atomic<uint64_t> write_{0}, read_{0};
    // Bumped by every send and by close; what the consumer sleeps on.
    std::atomic<uint32_t> seq_{0};
    std::atomic<bool> closed_{false};
};

} // namespace velmo::mix
