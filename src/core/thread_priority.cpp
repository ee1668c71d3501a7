/*
 * Sets the calling thread's scheduling policy and holds the process's one real-time broker, which
 * a caller can ask when tryRealTime() is refused.
 */
#include "core/thread_priority.h"

#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sched.h>

namespace velmo {

namespace {

std::mutex brokerMu;
RealTimeBroker& broker() {
    static RealTimeBroker b;
    return b;
}

} // namespace

bool runAsBatchWork(const char* what) {
    sched_param p{};
    p.sched_priority = 0;
    // Pid 0 is the calling thread on Linux.
    if (sched_setscheduler(0, SCHED_BATCH, &p) == 0) return true;
    logWarn("{}: cannot run as batch work: {}", what, std::strerror(errno));
    return false;
}

bool tryRealTime(int priority, std::string& why) {
    sched_param p{};
    p.sched_priority = priority;
    // The reset flag makes threads and processes started from this one begin without real-time
    // priority.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0) return true;
    why = std::strerror(errno);
    return false;
}

void setRealTimeBroker(RealTimeBroker b) {
    std::lock_guard<std::mutex> g(brokerMu);
    broker() = std::move(b);
}

bool askRealTimeBroker(pid_t tid, int priority, std::string& why) {
    // The broker is copied so that it runs without brokerMu; a slow call then blocks neither
    // setRealTimeBroker() nor other threads asking.
    RealTimeBroker b;
    {
        std::lock_guard<std::mutex> g(brokerMu);
        b = broker();
    }
    if (!b) {
        why = "no broker";
        return false;
    }
    return b(tid, priority, why);
}

} // namespace velmo
