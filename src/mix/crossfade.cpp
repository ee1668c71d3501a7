#include "mix/crossfade.h"

#include "core/log.h"
#include "core/notifier.h"


namespace velmo::mix {

namespace {

// A notifier that is never raised: its wait ends only at the deadline, and a
// fake clock's advance wakes it at once.
void sleepUntil(Clock& clock, TimePoint deadline) {
    Notifier n;
    clock.subscribe(&n);
    while (clock.now() < deadline) n.waitUntil(clock, deadline);
    clock.unsubscribe(&n);
}

} // namespace

void crossfade(pipeline& pipe, const SourceRef& from, const SourceRef& to, Duration duration, Clock& clock) {
    const Duration step = duration / kCrossfadeSteps;
    const float g = from->gain();
    const TimePoint start = clock.now();
    for (int i = 1; i <= kCrossfadeSteps; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(kCrossfadeSteps);
        from->setGain((1.0f - t) * g);
        to->setGain(t * g);
        // Deadlines from the start, so the ramp does not drift by the time
        // each step itself takes.
        sleepUntil(clock, start + step * i);
    }
    pipe.remove(from);
    printOut("crossfade complete");
}

} // namespace velmo::mix
