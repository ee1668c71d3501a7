// A stand-in for RealtimeKit on the (private) system bus, for the test of
// the daemon's real-time request when the system refuses it directly:
//
//   rtkit-standin RECORD
//
// It owns "org.freedesktop.RealtimeKit1" with the properties the daemon
// reads (MaxRealtimePriority 20, MinNiceLevel -15, RTTimeUSecMax 200000)
// and, like the real service, answers MakeThreadRealtime(t thread,
// u priority) only for a thread of the caller's own process whose
// RLIMIT_RTTIME hard limit is set and at most RTTimeUSecMax, and a priority
// no higher than the maximum; it then gives the thread SCHED_RR at that
// priority (it must run with the right to: as root). RECORD gets:
//   ready                         once the name is owned
//   granted PID TID PRIORITY      a thread made real-time
//   refused PID TID REASON        a request it turned down
#include <systemd/sd-bus.h>

#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int32_t kMaxPriority = 20;
constexpr int64_t kRtTimeMax = 200000;

FILE* record = nullptr;

[[noreturn]] void die(const char* what, int r) {
    std::fprintf(stderr, "rtkit-standin: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
    std::exit(1);
}

// The hard RLIMIT_RTTIME of a process from /proc/PID/limits, -1 when
// unlimited or unreadable.
long long rtTimeHard(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max realtime timeout", 0) != 0) continue;
        std::istringstream f(line.substr(std::strlen("Max realtime timeout")));
        std::string soft, hard;
        f >> soft >> hard;
        if (hard == "unlimited") return -1;
        return std::atoll(hard.c_str());
    }
    return -1;
}

int refuse(sd_bus_error* e, pid_t pid, uint64_t tid, const char* why) {
    std::fprintf(record, "refused %d %llu %s\n", static_cast<int>(pid), static_cast<unsigned long long>(tid), why);
    std::fflush(record);
    return sd_bus_error_set(e, "org.freedesktop.DBus.Error.AccessDenied", why);
}

int makeThreadRealtime(sd_bus_message* m, void*, sd_bus_error* e) {
    uint64_t tid = 0;
    uint32_t prio = 0;
    int r = sd_bus_message_read(m, "tu", &tid, &prio);
    if (r < 0) return r;
    sd_bus_creds* creds = nullptr;
    r = sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds);
    if (r < 0) return r;
    pid_t pid = 0;
    r = sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    if (r < 0) return r;

    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    if (!std::ifstream(task + "/stat")) return refuse(e, pid, tid, "not a thread of the caller");
    const long long hard = rtTimeHard(pid);
    if (hard < 0 || hard > kRtTimeMax) return refuse(e, pid, tid, "RLIMIT_RTTIME not set");
    if (prio < 1 || static_cast<int32_t>(prio) > kMaxPriority) return refuse(e, pid, tid, "priority out of range");
    sched_param p{};
    p.sched_priority = static_cast<int>(prio);
    if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &p) < 0)
        return refuse(e, pid, tid, std::strerror(errno));
    std::fprintf(record, "granted %d %llu %u\n", static_cast<int>(pid), static_cast<unsigned long long>(tid), prio);
    std::fflush(record);
    return sd_bus_reply_method_return(m, "");
}

int getInt(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
    if (std::strcmp(property, "MaxRealtimePriority") == 0) return sd_bus_message_append(reply, "i", kMaxPriority);
    return sd_bus_message_append(reply, "i", static_cast<int32_t>(-15));
}

int getRtTime(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "x", kRtTimeMax);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("MakeThreadRealtime", "tu", "", makeThreadRealtime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("MaxRealtimePriority", "i", getInt, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinNiceLevel", "i", getInt, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RTTimeUSecMax", "x", getRtTime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rtkit-standin RECORD\n");
        return 2;
    }
    record = std::fopen(argv[1], "a");
    if (!record) die("record", errno);
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) die("system bus", r);
    r = sd_bus_add_object_vtable(bus, nullptr, kPath, kName, kVtable, nullptr);
    if (r < 0) die("object", r);
    r = sd_bus_request_name(bus, kName, 0);
    if (r < 0) die("name", r);
    std::fprintf(record, "ready\n");
    std::fflush(record);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) die("process", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) die("wait", r);
    }
}
