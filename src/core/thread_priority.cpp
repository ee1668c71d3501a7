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

} // namespace velmo
