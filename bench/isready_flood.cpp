// A flood of concurrent method calls: COUNT calls to the daemon sent at once
// over one session-bus connection, each reply timed from the moment its call
// was queued. Prints the latency distribution and one line for scripts:
//   flood calls=N ok=N errors=N unanswered=N p50_ms=X p90_ms=X p99_ms=X max_ms=X wall_ms=X
// Usage: isready_flood [COUNT] [METHOD] [TIMEOUT_SECONDS]   (1000 IsReady 30)
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

// Monotonic time, so a change of the wall clock during the run cannot distort the differences
// taken between two readings.
uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Call {
    uint64_t sent = 0;
    // Stays 0 until a reply arrives; the report uses that to leave unanswered calls out of the
    // latencies.
    uint64_t got = 0;
    bool ok = false;
};

struct Flood {
    std::vector<Call> calls;
    size_t answered = 0;
    std::map<std::string, int> errors;  // error name -> count
};

// The userdata of one call: it leads the shared reply handler back to its own entry in calls.
struct Slot {
    Flood* flood;
    size_t index;
};

// Runs inside sd_bus_process on the main thread, so the counters need no lock. An error reply,
// including the timeout error sd-bus makes itself, counts as answered and is timed too.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Slot*>(userdata);
    Call& c = s->flood->calls[s->index];
    c.got = nowNs();
    const sd_bus_error* e = sd_bus_message_get_error(m);
    c.ok = e == nullptr;
    if (e) s->flood->errors[e->name ? e->name : "?"]++;
    s->flood->answered++;
    return 1;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Nearest rank on an ascending list: for 1000 values and p = 0.99, 0.99 * 999 + 0.5 = 989.51, so
// index 989 is taken. An empty list gives 0.
double percentile(const std::vector<uint64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
    return ms(sorted[i]);
}

} // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::string method = argc > 2 ? argv[2] : "IsReady";
    const uint64_t timeoutNs = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 30) * 1000000000ull;
    if (count == 0) {
        std::fprintf(stderr, "usage: isready_flood [COUNT] [METHOD] [TIMEOUT_SECONDS]\n");
        return 2;
    }

    sd_bus* bus = nullptr;
    // Follows DBUS_SESSION_BUS_ADDRESS, so the private test bus is used.
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        std::fprintf(stderr, "session bus: %s\n", std::strerror(-r));
        return 1;
    }

    Flood flood;
    flood.calls.resize(count);
    // Sized once before the first call, because sd-bus keeps the address of each element until its
    // reply is handled; growing the vector would move them.
    std::vector<Slot> slots(count);
    const uint64_t start = nowNs();
    for (size_t i = 0; i < count; ++i) {
        slots[i] = {&flood, i};
        flood.calls[i].sent = nowNs();
        // Only queues the call. Replies are dispatched in the loop below, so an early call's
        // latency includes the time spent queuing the rest.
        r = sd_bus_call_method_async(bus, nullptr, "zq.orvane.velmo", "/zq/orvane/velmo", "zq.orvane.velmo",
                                     method.c_str(), onReply, &slots[i], "");
        if (r < 0) {
            std::fprintf(stderr, "call %zu: %s\n", i, std::strerror(-r));
            return 1;
        }
    }
    while (flood.answered < count) {
        const uint64_t now = nowNs();
        // The limit counts from before the first call was queued. Leaving here also keeps the
        // subtraction in the wait below from wrapping.
        if (now - start >= timeoutNs) break;
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "process: %s\n", std::strerror(-r));
            break;
        }
        // Something was processed and more may be ready, so sleep only once sd_bus_process returns
        // 0.
        if (r > 0) continue;
        // sd_bus_wait takes microseconds, hence the division of the remaining nanoseconds.
        r = sd_bus_wait(bus, (timeoutNs - (now - start)) / 1000);
        if (r < 0 && r != -EINTR) {
            std::fprintf(stderr, "wait: %s\n", std::strerror(-r));
            break;
        }
    }
    const uint64_t wall = nowNs() - start;

    std::vector<uint64_t> lat;
    size_t ok = 0;
    for (const auto& c : flood.calls) {
        if (!c.got) continue;
        lat.push_back(c.got - c.sent);
        if (c.ok) ++ok;
    }
    std::sort(lat.begin(), lat.end());
    const size_t unanswered = count - flood.answered;
    size_t errs = 0;
    for (const auto& [name, n] : flood.errors) {
        std::printf("error %s: %d\n", name.c_str(), n);
        errs += static_cast<size_t>(n);
    }
    std::printf("flood calls=%zu ok=%zu errors=%zu unanswered=%zu p50_ms=%.1f p90_ms=%.1f p99_ms=%.1f max_ms=%.1f "
                "wall_ms=%.1f\n",
                count, ok, errs, unanswered, percentile(lat, 0.50), percentile(lat, 0.90), percentile(lat, 0.99),
                lat.empty() ? 0.0 : ms(lat.back()), ms(wall));
    sd_bus_flush_close_unref(bus);
    // Scripts get 0 only when every call was answered without an error.
    return unanswered == 0 && errs == 0 ? 0 : 1;
}
