#include "core/thread_priority.h"

#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace velmo {

bool runAsBatchWork(const char* what) {
    sched_param p{};
    p.sched_priority = 0;
    // Pid 0 is the calling thread on Linux.
    if (sched_setscheduler(0, SCHED_BATCH, &p) == 0) return true;
    logf("{}: cannot run as batch work: {}", what, std::strerror(errno));
    return false;
}

bool runInRealTime(const char* what, int priority) {
    sched_param p{};
    p.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0) {
        logf("{}: running in real time at priority {}", what, priority);
        return true;
    }
    logf("{}: cannot run in real time: {}", what, std::strerror(errno));
    return false;
}

} // namespace velmo
