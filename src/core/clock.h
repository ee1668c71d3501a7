#pragma once
// The time source of every task loop. Deadlines are points on a monotonic
// clock; a FakeClock lets player and queue logic run without real waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmo {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Notifier;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Blocks on cv (lock held by the caller) until notified or the deadline
    // passes on this clock. Spurious returns are allowed.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) = 0;
    // Notifiers waiting on this clock are told when its time moves by itself
    // (fake clocks); the real clock needs no registration.
    virtual void subscribe(Notifier*) {}
    virtual void unsubscribe(Notifier*) {}
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override {
        if (deadline == TimePoint::max())
            cv.wait(lock);
        else
            cv.wait_until(lock, deadline);
    }
};

// Process-wide real clock.
Clock& systemClock();

// A clock that moves only when told to. Waiters are woken on every advance.
class FakeClock final : public Clock {
public:
    FakeClock() : now_((TimePoint{} + std::chrono::hours(1)).time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(Duration(now_.load())); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override;
    void subscribe(Notifier* n) override;
    void unsubscribe(Notifier* n) override;
    void advance(Duration d);
    // Number of threads currently parked in waitUntil (tests wait for a task
    // to be parked on its deadline before advancing).
    int waiters() const;
    // Times a thread parked here, and that count at the last advance: a park
    // after an advance is a waiter that has seen the new time.
    uint64_t parks() const { return parks_.load(); }
    uint64_t parksAtLastAdvance() const { return parksAtAdvance_.load(); }

private:
    std::atomic<Duration::rep> now_;
    std::atomic<int> sleepers_{0};
    std::atomic<uint64_t> parks_{0}, parksAtAdvance_{0};
    mutable std::mutex mu_;
    std::vector<Notifier*> subs_;
};

} // namespace velmo
