#pragma once
// Waiting for outcomes instead of sleeping: a poll with a generous bound,
// and a fake clock that notes where each thread parks on it.
#include "core/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::testing {

// A loaded machine (sanitizers, parallel tests) can hold a thread up for
// seconds; a bound this long only ever matters when the outcome never comes.
constexpr std::chrono::milliseconds kPatience{20000};

// Polls until cond holds; false when it still does not after limit.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience,
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// A FakeClock that remembers, for every thread, when (on this clock) it last
// parked and until which deadline. A thread parked at time t has run all it
// had to do up to t, so a test that moved the clock to t waits for that
// park instead of giving the thread some real time.
class ParkingClock final : public Clock {
public:
    struct Park {
        TimePoint at;
        TimePoint until;
        uint64_t seq = 0;  // parks on this clock so far, this one included
    };

    TimePoint now() const override { return fake_.now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
        const TimePoint t = now();
        if (t >= deadline) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            parks_[std::this_thread::get_id()] = {t, deadline, ++parkCount_};
        }
        fake_.waitUntil(cv, lock, deadline);
    }
    void subscribe(Notifier* n) override { fake_.subscribe(n); }
    void unsubscribe(Notifier* n) override { fake_.unsubscribe(n); }
    void advance(Duration d) { fake_.advance(d); }
    int waiters() const { return fake_.waiters(); }

    // The thread parked at or after `since` (on this clock).
    bool parkedSince(std::thread::id id, TimePoint since) const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = parks_.find(id);
        return it != parks_.end() && it->second.at >= since;
    }
    // Waits until the thread parked at the clock's present time or later.
    bool waitParked(std::thread::id id, std::chrono::milliseconds limit = kPatience) const {
        const TimePoint t = now();
        return eventually([&] { return parkedSince(id, t); }, limit);
    }
    // The number of the thread's latest park (0: never parked). With the
    // clock standing still, "parked since now" is already true of the park a
    // task is about to leave; a park newer than this number is not.
    uint64_t lastPark(std::thread::id id) const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = parks_.find(id);
        return it == parks_.end() ? 0 : it->second.seq;
    }
    bool waitParkedAfter(std::thread::id id, uint64_t seq, std::chrono::milliseconds limit = kPatience) const {
        return eventually([&] { return lastPark(id) > seq; }, limit);
    }
    // The latest park of every thread that ever parked here.
    std::vector<Park> parks() const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Park> out;
        for (const auto& [id, p] : parks_) out.push_back(p);
        return out;
    }

private:
    FakeClock fake_;
    mutable std::mutex mu_;
    std::map<std::thread::id, Park> parks_;
    uint64_t parkCount_ = 0;
};

} // namespace velmo::testing
