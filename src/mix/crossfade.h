#pragma once
// The timed gain ramp of a crossfade between two sources of one mixer.
#include "core/clock.h"
#include "core/notifier.h"
#include "mix/pipeline.h"

#include <chrono>

namespace velmo::mix {

constexpr int kCrossfadeSteps = 40;

// Moves the level from `from` to `to` in 40 equal steps over `duration`:
// `to` ends at the gain `from` had at the start, `from` at 0. The first
// change is immediate, the last one a step before returning. Then removes
// `from` from the mixer and prints "crossfade complete". Blocks for the
// whole duration; run it on a task of its own.
void crossfade(pipeline& pipe, const SourceRef& from, const SourceRef& to, Duration duration,
               Clock& clock = systemClock());
// The same ramp, given up as soon as `stop` is raised (its owner ends): then
// it returns false at once and leaves the mixer's source list alone; both
// gains stay where the last step put them. True when the ramp completed.
bool crossfade(pipeline& pipe, const SourceRef& from, const SourceRef& to, Duration duration, Clock& clock,
               Notifier& stop);

} // namespace velmo::mix
