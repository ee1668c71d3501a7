/*
 * Makes one thread real-time through a private system bus connection: it reads the two limits
 * RealtimeKit publishes, fits RLIMIT_RTTIME to them and only then asks for the scheduling change.
 * The limit and the SIGXCPU handler belong to the whole process and stay set after return, even
 * when the last call is refused.
 */
#include "service/dbus/rtkit.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velmo::dbus {

namespace {

constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

// The kernel sends SIGXCPU (to the thread that ran too long) at the soft
// limit, and kills the process at the hard one. This puts the thread back
// to normal scheduling well before that.
void onOverrun(int) {
    sched_param p{};
    // Pid 0 means the calling thread, and SCHED_OTHER accepts only the priority 0 that p{} holds.
    sched_setscheduler(0, SCHED_OTHER, &p);
    static const char msg[] = "velmo: a real-time thread ran too long without a pause; it runs at normal priority now\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
}

// Prefers the bus error's message, then its name, then the errno text; r may have either sign.
std::string failure(const char* what, int r, const sd_bus_error* e) {
    std::string s = std::string("rtkit: ") + what + ": ";
    if (e && sd_bus_error_is_set(e)) return s + (e->message ? e->message : e->name);
    return s + std::strerror(r < 0 ? -r : r);
}

struct busRef {
    sd_bus* bus = nullptr;
    ~busRef() { sd_bus_flush_close_unref(bus); }
};

} // namespace

bool rtkitMakeRealTime(pid_t tid, int priority, std::string& why, std::chrono::milliseconds timeout) {
    busRef b;
    int r = sd_bus_open_system(&b.bus);
    if (r < 0) {
        why = failure("system bus", r, nullptr);
        return false;
    }
    // sd-bus counts in microseconds, so 2000 ms becomes 2000000. It applies to each of the three
    // calls separately.
    sd_bus_set_method_call_timeout(b.bus, static_cast<uint64_t>(timeout.count()) * 1000);

    sd_bus_error err = SD_BUS_ERROR_NULL;
    int64_t rtTimeMax = 0;
    int32_t maxPriority = 0;
    r = sd_bus_get_property_trivial(b.bus, kName, kPath, kName, "RTTimeUSecMax", &err, 'x', &rtTimeMax);
    if (r >= 0) r = sd_bus_get_property_trivial(b.bus, kName, kPath, kName, "MaxRealtimePriority", &err, 'i', &maxPriority);
    if (r < 0) {
        why = failure("properties", r, &err);
        sd_bus_error_free(&err);
        return false;
    }
    if (rtTimeMax <= 0 || maxPriority <= 0) {
        why = "rtkit: grants no real time";
        return false;
    }

    rlimit old{};
    getrlimit(RLIMIT_RTTIME, &old);
    // Taking the smaller value never raises an existing hard limit. With 200000 granted and no
    // earlier limit, hard is 200000 and soft 100000.
    const rlim_t hard = std::min<rlim_t>(old.rlim_max, static_cast<rlim_t>(rtTimeMax));
    const rlimit lim{hard / 2, hard};
    struct sigaction sa{};
    sa.sa_handler = onOverrun;
    sigemptyset(&sa.sa_mask);
    // The handler goes in before the limit, because an unhandled SIGXCPU ends the process.
    if (sigaction(SIGXCPU, &sa, nullptr) < 0 || setrlimit(RLIMIT_RTTIME, &lim) < 0) {
        why = failure("limit", -errno, nullptr);
        return false;
    }

    // With a maximum of 20, a request for 50 becomes 20.
    const uint32_t prio = static_cast<uint32_t>(std::min(priority, static_cast<int>(maxPriority)));
    r = sd_bus_call_method(b.bus, kName, kPath, kName, "MakeThreadRealtime", &err, nullptr, "tu",
                           static_cast<uint64_t>(tid), prio);
    if (r < 0) {
        why = failure("MakeThreadRealtime", r, &err);
        sd_bus_error_free(&err);
        return false;
    }
    why = "rtkit";
    return true;
}

} // namespace velmo::dbus
