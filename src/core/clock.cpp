#include "core/clock.h"

#include "core/notifier.h"

#include <algorithm>

namespace velmo {

Clock& systemClock() {
    static SteadyClock clock;
    return clock;
}

void FakeClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) {
    if (now() >= deadline) return;
    // Time moves only through advance(), which pokes every subscriber; the
    // timed wait is a safety net against a subscriber that was never added.
    ++sleepers_;
    ++parks_;
    cv.wait_for(lock, std::chrono::milliseconds(50));
    --sleepers_;
}

void FakeClock::subscribe(Notifier* n) {
    std::lock_guard<std::mutex> g(mu_);
    subs_.push_back(n);
}

void FakeClock::unsubscribe(Notifier* n) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), n);
    if (it != subs_.end()) subs_.erase(it);
}

int FakeClock::waiters() const { return sleepers_.load(); }

void FakeClock::advance(Duration d) {
    parksAtAdvance_ = parks_.load();
    now_.fetch_add(d.count());
    std::lock_guard<std::mutex> g(mu_);
    // Poking under mu_ keeps a notifier alive until we are done with it:
    // unsubscribe() takes the same lock before the notifier goes away.
    for (Notifier* n : subs_) n->poke();
}

} // namespace velmo
