// How long this machine takes the processor away from a running thread that
// no other thread displaced: a loop reads the clock for a few seconds at the
// sound callback's real-time priority and counts the gaps in which its
// thread had no context switch. On a virtual machine those are the host's
// doing (or interrupts); no program running here can avoid them, so they
// bound what "the longest callback" can show.
//   cpu_stalls [SECONDS]   (default 10)
#include "core/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long switches() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw + r.ru_nivcsw;
}

} // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string refused;
    const bool realTime = velmo::tryRealTime(velmo::kSoundCallbackPriority, refused);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(secs));
    auto last = start;
    long seen = switches();
    int over500us = 0, over1ms = 0, over2ms = 0;
    double longest = 0;
    for (long i = 0;; ++i) {
        const auto now = clock::now();
        if (now >= end) break;
        const double gapMs = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        if (gapMs > 0.5) {
            const long s = switches();
            if (s == seen) {
                ++over500us;
                over1ms += gapMs > 1;
                over2ms += gapMs > 2;
                if (gapMs > longest) longest = gapMs;
            }
            seen = s;
            last = clock::now();
        }
        // A real-time thread that never sleeps could starve the machine's
        // other work on this core: a short sleep now and then.
        if (i % 200000 == 199999) {
            sched_yield();
            timespec z{0, 2'000'000};
            nanosleep(&z, nullptr);
            seen = switches();
            last = clock::now();
        }
    }
    std::printf("machine stalls in %.0f s (%s): %d over 0.5 ms, %d over 1 ms, %d over 2 ms, longest %.2f ms\n", secs,
                realTime ? "real-time priority" : ("normal priority: " + refused).c_str(), over500us, over1ms, over2ms, longest);
    return 0;
}
