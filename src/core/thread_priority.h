#pragma once
// Scheduling of the helper threads the sound path wakes.

namespace velmo {

// Marks the calling thread as batch work (SCHED_BATCH): waking it then never
// preempts the thread that woke it. The sound server's callback wakes the
// decoder and the visualisation many times a second; without this, the
// scheduler may run the woken thread at once on the callback's core, and
// the callback waits for that work to finish. False (and logged) when the
// system refuses.
bool runAsBatchWork(const char* what);

} // namespace velmo
