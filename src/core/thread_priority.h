#pragma once
// Scheduling of the threads on the sound path.

namespace velmo {

// Marks the calling thread as batch work (SCHED_BATCH): waking it then never
// preempts the thread that woke it. The sound server's callback wakes the
// decoder and the visualisation many times a second; without this, the
// scheduler may run the woken thread at once on the callback's core, and
// the callback waits for that work to finish. False (and logged) when the
// system refuses.
bool runAsBatchWork(const char* what);

// PulseAudio's own priority by default. Real-time threads of one priority
// do not interrupt each other, so neither the server's thread nor this
// callback is held up half-way by the other; one step lower, the server's
// thread, mixing and resampling for the sink, was seen to hold a callback
// for 3 to 5 ms.
inline constexpr int kSoundCallbackPriority = 5;

// Gives the calling thread a fixed real-time priority (SCHED_FIFO, not
// inherited by processes it starts). For the thread that serves the sound
// server's requests: at normal priority any busy thread on the machine can
// delay a request by milliseconds. True when granted; false (logged) when
// the system refuses, and the thread then carries on as it was.
bool runInRealTime(const char* what, int priority);

} // namespace velmo
