#pragma once
// A per-consumer wake-up flag. Channels raise it on every send and close;
// the consumer clears it before looking at its channels, so a send that
// lands between the look and the wait is never lost.
#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace velmo {

class Notifier {
public:
    void notify() {
        {
            std::lock_guard<std::mutex> g(mu_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        flag_ = false;
    }
    // True when notified, false when the deadline passed first.
    bool waitUntil(Clock& clock, TimePoint deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!flag_) {
            if (clock.now() >= deadline) return false;
            clock.waitUntil(cv_, lock, deadline);
        }
        return true;
    }
    // Wakes a waiter so it re-reads its clock (fake clock advances).
    void poke() {
        { std::lock_guard<std::mutex> g(mu_); }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool flag_ = false;
};

} // namespace velmo
