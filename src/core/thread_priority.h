#pragma once
// Scheduling of the threads on the sound path.
#include <functional>
#include <string>
#include <sys/types.h>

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
// delay a request by milliseconds. False, with the system's reason in why,
// when refused (a user without the right to it); the thread then carries on
// as it was.
bool tryRealTime(int priority, std::string& why);

// Who grants real time to a thread of this process when the system refuses
// it to the thread itself: on a desktop, RealtimeKit over the system bus.
// Called with the thread's id from any thread of the process; true when the
// thread now runs in real time (why then names the broker), otherwise false
// with the reason in why.
using RealTimeBroker = std::function<bool(pid_t tid, int priority, std::string& why)>;
void setRealTimeBroker(RealTimeBroker broker);
// False with why = "no broker" when none was set.
bool askRealTimeBroker(pid_t tid, int priority, std::string& why);

} // namespace velmo
