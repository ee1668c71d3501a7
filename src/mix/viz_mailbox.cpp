#include "mix/viz_mailbox.h"

#include <algorithm>

namespace velmo::mix {

vizMailbox::vizMailbox(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

bool vizMailbox::trySend(const VizFrame& f) {
    if (closed_.load(std::memory_order_acquire)) return false;
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= slots_.size()) return false;
    slots_[w % slots_.size()] = f;
    write_.store(w + 1, std::memory_order_release);
    seq_.fetch_add(1, std::memory_order_release);
    // A futex wake only when the consumer sleeps; no lock either way.
    seq_.notify_one();
    return true;
}

std::optional<VizFrame> vizMailbox::tryRecv() {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
    VizFrame f = slots_[r % slots_.size()];
    read_.store(r + 1, std::memory_order_release);
    return f;
}

bool vizMailbox::wait() {
    for (;;) {
        // Read before the look, so a send or close after the look changes it
        // and the wait below returns at once.
        const uint32_t seen = seq_.load(std::memory_order_acquire);
        if (read_.load(std::memory_order_relaxed) != write_.load(std::memory_order_acquire)) return true;
        if (closed_.load(std::memory_order_acquire)) return false;
        seq_.wait(seen, std::memory_order_acquire);
    }
}

void vizMailbox::close() {
    closed_.store(true, std::memory_order_release);
    seq_.fetch_add(1, std::memory_order_release);
    seq_.notify_all();
}

size_t vizMailbox::size() const {
    return static_cast<size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

} // namespace velmo::mix
