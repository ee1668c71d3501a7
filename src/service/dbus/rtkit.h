#pragma once
// RealtimeKit, the system service that grants real-time scheduling to the
// threads of desktop users' programs (PulseAudio asks it for its own).
#include <chrono>
#include <string>
#include <sys/types.h>

namespace velmo::dbus {

// Asks RealtimeKit on the system bus to run thread `tid` of this process at
// real-time `priority` (lowered to the most it allows). RealtimeKit only
// agrees when the process limits its real-time threads' CPU time without a
// pause (RLIMIT_RTTIME) to at most what it allows: that limit is set first.
// A thread that ran longer than half of it loses real time (it is put back
// to normal scheduling); the process is never killed for it. True with why =
// "rtkit"; false with the reason ("rtkit: ...").
bool rtkitMakeRealTime(pid_t tid, int priority, std::string& why,
                       std::chrono::milliseconds timeout = std::chrono::seconds(2));

} // namespace velmo::dbus
