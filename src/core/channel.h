#pragma once
// Typed bounded channel: the only way tasks hand each other work. send waits
// for room, trySend drops when full, recv waits for a value. A channel may be
// closed once; receivers then drain what is left and see the close.
//
// Capacity 0 is a rendezvous: send returns only once a receiver took the
// value. (trySend on it succeeds only while a receiver is blocked in recv.)
#include "core/clock.h"
#include "core/notifier.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velmo {

template <class T>
class Chan {
public:
    explicit Chan(size_t capacity) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Waits for room. False when the channel is (or becomes) closed.
    bool send(T v) {
        std::unique_lock<std::mutex> lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || q_.size() < slots(); });
        if (closed_) return false;
        const uint64_t seq = ++pushed_;
        q_.push_back(std::move(v));
        wake(lock);
        if (cap_ == 0) {
            notFull_.wait(lock, [&] { return closed_ || popped_ >= seq; });
            return popped_ >= seq;
        }
        return true;
    }

    // Waits for room until the deadline on clock. False on time-out or close.
    bool sendUntil(T v, Clock& clock, TimePoint deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!closed_ && q_.size() >= slots()) {
            if (clock.now() >= deadline) return false;
            clock.waitUntil(notFull_, lock, deadline);
        }
        if (closed_) return false;
        ++pushed_;
        q_.push_back(std::move(v));
        wake(lock);
        return true;
    }

    // Never waits: false (value dropped) when full or closed.
    bool trySend(T v) { return trySendFrom(v); }

    // Like trySend, but takes the value only when it goes in: on a full or
    // closed channel v is left as it was, so the caller can keep it for later.
    bool trySendFrom(T& v) {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) return false;
        if (cap_ == 0 ? blockedReceivers_ <= static_cast<int>(q_.size()) : q_.size() >= cap_) return false;
        ++pushed_;
        q_.push_back(std::move(v));
        wake(lock);
        return true;
    }

    // Room for one more value right now (a sender would not wait).
    bool hasRoom() const {
        std::lock_guard<std::mutex> g(mu_);
        return !closed_ && (cap_ == 0 ? blockedReceivers_ > static_cast<int>(q_.size()) : q_.size() < cap_);
    }

    // Waits for a value; nullopt once closed and drained.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lock(mu_);
        ++blockedReceivers_;
        if (cap_ == 0)
            for (Notifier* n : watchers_) n->notify();
        notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
        --blockedReceivers_;
        return popLocked();
    }

    std::optional<T> tryRecv() {
        std::lock_guard<std::mutex> g(mu_);
        return popLocked();
    }

    void close() {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) return;
        closed_ = true;
        wake(lock);
        notFull_.notify_all();
    }

    bool closed() const {
        std::lock_guard<std::mutex> g(mu_);
        return closed_;
    }
    // Closed and nothing left to receive.
    bool drained() const {
        std::lock_guard<std::mutex> g(mu_);
        return closed_ && q_.empty();
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(mu_);
        return q_.size();
    }
    size_t capacity() const { return cap_; }

    void addWatcher(Notifier* n) {
        std::lock_guard<std::mutex> g(mu_);
        watchers_.push_back(n);
    }
    void removeWatcher(Notifier* n) {
        std::lock_guard<std::mutex> g(mu_);
        watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), n), watchers_.end());
    }

private:
    size_t slots() const { return cap_ == 0 ? 1 : cap_; }

    // The value is moved straight into the result and leaves the queue
    // after that. (A named optional in between, returned by name, sets off
    // GCC 12's -Wmaybe-uninitialized on the message variants at -O2: a
    // false positive that comes and goes with inlining.)
    std::optional<T> popLocked() {
        if (q_.empty()) return std::nullopt;
        struct Taken {
            Chan& ch;
            ~Taken() { ch.dropFrontLocked(); }
        } taken{*this};
        return std::optional<T>(std::move(q_.front()));
    }
    void dropFrontLocked() {
        q_.pop_front();
        ++popped_;
        notFull_.notify_all();
        // A Select may be waiting to send here: room is news to it too.
        for (Notifier* n : watchers_) n->notify();
    }

    // Called with mu_ held. Watchers are told under the lock so that a
    // Select cannot unregister (and be destroyed) halfway through.
    void wake(std::unique_lock<std::mutex>&) {
        notEmpty_.notify_all();
        for (Notifier* n : watchers_) n->notify();
    }

    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> q_;
    std::vector<Notifier*> watchers_;
    bool closed_ = false;
    int blockedReceivers_ = 0;
    uint64_t pushed_ = 0, popped_ = 0;
};

} // namespace velmo
