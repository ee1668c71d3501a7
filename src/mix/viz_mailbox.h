#pragma once
// Visualisation frames from the sound server's callback to the task that
// sends them on. The callback takes no lock here and never waits, so a
// reader that was preempted (or is busy sending) cannot hold it up; a frame
// that finds the box full is dropped. Nor does it wake the reader: waking a
// thread is a system call, and on a virtual machine one now and then costs
// the callback milliseconds. The reader looks on its own schedule instead.
// One producer, one consumer.
#include "mix/viz_frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
    // and empty (false), looking every `every`.
    bool wait(std::chrono::milliseconds every);
    // Any thread but the producer's: the consumer's wait ends at once, or
    // once the frames are taken.
    void close();
    size_t size() const;

private:
    std::vector<VizFrame> slots_;
    std::atomic<uint64_t> write_{0}, read_{0};
    std::atomic<bool> closed_{false};
    // Only the consumer and close take these.
    std::mutex closeMu_;
    std::condition_variable closeCv_;
};

} // namespace velmo::mix
