#include "mix/crossfade.h"

#include "core/log.h"
#include "core/notifier.h"


namespace velmo::mix {

void crossfade(pipeline& pipe, const SourceRef& from, const SourceRef& to, Duration duration, Clock& clock) {
    // Never raised: each wait ends only at its deadline.
    Notifier never;
    crossfade(pipe, from, to, duration, clock, never);
}

bool crossfade(pipeline& pipe, const SourceRef& from, const SourceRef& to, Duration duration, Clock& clock,
               Notifier& stop) {
    const Duration step = duration / kCrossfadeSteps;
    const float g = from->gain();
    const TimePoint start = clock.now();
    // Subscribed, a fake clock's advance wakes the waits at once.
    clock.subscribe(&stop);
    bool stopped = false;
    for (int i = 1; i <= kCrossfadeSteps && !stopped; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(kCrossfadeSteps);
        from->setGain((1.0f - t) * g);
        to->setGain(t * g);
        // Deadlines from the start, so the ramp does not drift by the time
        // each step itself takes.
        const TimePoint deadline = start + step * i;
        while (clock.now() < deadline)
            if (stop.waitUntil(clock, deadline)) {
                stopped = true;
                break;
            }
    }
    clock.unsubscribe(&stop);
    if (stopped) return false;
    pipe.remove(from);
    printOut("crossfade complete");
    return true;
}

} // namespace velmo::mix
