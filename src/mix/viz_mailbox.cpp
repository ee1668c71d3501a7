/*
 * A ring of frames addressed by two counters that only grow, each taken modulo the slot count to
 * pick a slot. trySend fills a slot and then advances write_; tryRecv empties one and then
 * advances read_. Closing refuses new frames, while those already queued can still be taken.
 */
#include "mix/viz_mailbox.h"

#include <algorithm>

namespace velmo::mix {

// At least one slot, or the modulo would divide by zero.
vizMailbox::vizMailbox(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

bool vizMailbox::trySend(const VizFrame& f) {
    if (closed_.load(std::memory_order_acquire)) return false;
    const uint64_t w = write_.load(std::memory_order_relaxed);
    // With 4 slots, write 6 and read 2 mean full: slot 6 % 4 = 2 still holds unread frame 2.
    if (w - read_.load(std::memory_order_acquire) >= slots_.size()) return false;
    slots_[w % slots_.size()] = f;
    write_.store(w + 1, std::memory_order_release);
    return true;
}

std::optional<VizFrame> vizMailbox::tryRecv() {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
    VizFrame f = slots_[r % slots_.size()];
    // Only after the copy, since this store lets the producer overwrite the slot.
    read_.store(r + 1, std::memory_order_release);
    return f;
}

bool vizMailbox::wait(std::chrono::milliseconds every) {
    std::unique_lock<std::mutex> lock(closeMu_);
    for (;;) {
        if (size() > 0) return true;
        // Set under the lock: a close cannot fall between this look and the
        // wait below.
        if (closed_.load(std::memory_order_acquire)) return size() > 0;
        // Only close notifies, so a new frame may go unnoticed for about `every`.
        closeCv_.wait_for(lock, every);
    }
}

void vizMailbox::close() {
    {
        std::lock_guard<std::mutex> lock(closeMu_);
        closed_.store(true, std::memory_order_release);
    }
    closeCv_.notify_all();
}

size_t vizMailbox::size() const {
    return static_cast<size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

} // namespace velmo::mix
