#pragma once
// Waits on several channels and a deadline at once, like a task's main loop
// needs: build one Select with its cases, then call wait() in the loop.
//
//   Select sel(clock);
//   sel.recv(cmdCh, [&](PlayerCmd c) { ... });
//   sel.closed(shutdownCh, [&] { ... });
//   int fired = sel.wait(nextTick);   // -1: deadline passed
//
// Among several ready cases the one after the last fired goes first, so a
// busy channel cannot starve the others.
#include "core/channel.h"
#include "core/clock.h"
#include "core/notifier.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmo {

class Select {
public:
    explicit Select(Clock& clock = systemClock()) : clock_(clock) { clock_.subscribe(&notifier_); }
    ~Select() {
        cases_.clear();  // unregisters from every channel
        clock_.unsubscribe(&notifier_);
    }
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;

    // Fires with the next value; a closed channel never fires here.
    template <class T, class F>
    Select& recv(Chan<T>& ch, F fn) {
        cases_.push_back(std::make_unique<RecvCase<T>>(ch, &notifier_, std::function<void(T)>(std::move(fn))));
        return *this;
    }

    // Sends the value that next() points at whenever the channel has room,
    // then calls sent(). next() returns nullptr while there is nothing to
    // send. The value is moved out only when it goes in, so a task can keep
    // a backlog for a busy consumer and go on serving its other channels.
    template <class T, class Next, class Sent>
    Select& send(Chan<T>& ch, Next next, Sent sent) {
        cases_.push_back(std::make_unique<SendCase<T>>(ch, &notifier_, std::function<T*()>(std::move(next)),
                                                       std::function<void()>(std::move(sent))));
        return *this;
    }

    // Fires (every time it is checked) once the channel is closed and drained.
    template <class T, class F>
    Select& closed(Chan<T>& ch, F fn) {
        cases_.push_back(std::make_unique<ClosedCase<T>>(ch, &notifier_, std::function<void()>(std::move(fn))));
        return *this;
    }

    // Runs the handler of one ready case and returns its index (order of
    // registration), or -1 when the deadline passed with nothing ready.
    int wait(TimePoint deadline = TimePoint::max()) {
        for (;;) {
            notifier_.clear();
            if (int i = poll(); i >= 0) return i;
            if (!notifier_.waitUntil(clock_, deadline)) {
                // A value may have arrived right at the deadline: prefer it.
                return poll();
            }
        }
    }
    int waitFor(Duration d) { return wait(clock_.now() + d); }

    // Non-blocking: fires one ready case or returns -1.
    int poll() {
        const size_t n = cases_.size();
        for (size_t k = 0; k < n; ++k) {
            size_t i = (next_ + k) % n;
            if (cases_[i]->tryFire()) {
                next_ = (i + 1) % n;
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    Clock& clock() { return clock_; }

private:
    struct CaseBase {
        virtual ~CaseBase() = default;
        virtual bool tryFire() = 0;
    };
    template <class T>
    struct RecvCase : CaseBase {
        RecvCase(Chan<T>& c, Notifier* n, std::function<void(T)> f) : ch(c), notifier(n), fn(std::move(f)) {
            ch.addWatcher(notifier);
        }
        ~RecvCase() override { ch.removeWatcher(notifier); }
        bool tryFire() override {
            auto v = ch.tryRecv();
            if (!v) return false;
            fn(std::move(*v));
            return true;
        }
        Chan<T>& ch;
        Notifier* notifier;
        std::function<void(T)> fn;
    };
    template <class T>
    struct SendCase : CaseBase {
        SendCase(Chan<T>& c, Notifier* n, std::function<T*()> nx, std::function<void()> s)
            : ch(c), notifier(n), next(std::move(nx)), sent(std::move(s)) {
            ch.addWatcher(notifier);
        }
        ~SendCase() override { ch.removeWatcher(notifier); }
        bool tryFire() override {
            T* v = next();
            if (!v || !ch.trySendFrom(*v)) return false;
            sent();
            return true;
        }
        Chan<T>& ch;
        Notifier* notifier;
        std::function<T*()> next;
        std::function<void()> sent;
    };
    template <class T>
    struct ClosedCase : CaseBase {
        ClosedCase(Chan<T>& c, Notifier* n, std::function<void()> f) : ch(c), notifier(n), fn(std::move(f)) {
            ch.addWatcher(notifier);
        }
        ~ClosedCase() override { ch.removeWatcher(notifier); }
        bool tryFire() override {
            if (!ch.drained()) return false;
            fn();
            return true;
        }
        Chan<T>& ch;
        Notifier* notifier;
        std::function<void()> fn;
    };

    Clock& clock_;
    Notifier notifier_;
    std::vector<std::unique_ptr<CaseBase>> cases_;
    size_t next_ = 0;
};

} // namespace velmo
