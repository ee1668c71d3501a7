#include "gps/gps.h"

#include "control/add_path.h"
#include "control/settings_ops.h"
#include "core/error.h"
#include "core/log.h"
#include "core/thread_name.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace velmo::gps {

std::optional<Velocity> readVelocity(const std::vector<VelocityArg>& args) {
    if (args.size() < 3) return std::nullopt;
    const auto* fields = std::get_if<int32_t>(&args[0]);
    const auto* knots = std::get_if<double>(&args[2]);
    double speed = knots ? *knots : 0;
    if (!std::isfinite(speed) || speed < 0) speed = 0;
    return Velocity{speed * kKmhPerKnot, fields && (*fields & 1) != 0};
}

double speedBoostDB(const Settings& s, double speedKmh, bool valid) {
    if (!valid) return 0;
    if (speedKmh <= s.GPSMinKmh || s.GPSMinKmh >= s.GPSMaxKmh) return 0;
    if (speedKmh >= s.GPSMaxKmh) return s.GPSMaxBoostDB;
    return (speedKmh - s.GPSMinKmh) * s.GPSMaxBoostDB / (s.GPSMaxKmh - s.GPSMinKmh);
}

void applySpeedBoost(service::dbusService& svc, double speedKmh, double boostDB, bool valid) {
    control::offerQueueCmd(svc, QueueCmd{QueueCmdSpeedBoost, boostDB});
    svc.emitSpeedBoost(speedKmh, boostDB, valid);
}

void handleVelocity(service::dbusService& svc, const std::vector<VelocityArg>& args) {
    const auto v = readVelocity(args);
    if (!v) return;
    Settings limits;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        limits.GPSMinKmh = svc.settings->GPSMinKmh;
        limits.GPSMaxKmh = svc.settings->GPSMaxKmh;
        limits.GPSMaxBoostDB = svc.settings->GPSMaxBoostDB;
    }
    applySpeedBoost(svc, v->speedKmh, speedBoostDB(limits, v->speedKmh, v->valid), v->valid);
}

namespace {

std::string errText(int r) { return std::strerror(r < 0 ? -r : r); }

// The set-up calls wait this long for the provider; a stop cuts the wait
// short. Releasing the provider on the way out is not interruptible (the
// stop has already been asked for), so it is kept shorter: Stop waits for it.
constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(5);
constexpr std::chrono::microseconds kReleaseTimeout = std::chrono::seconds(2);
// Updates come about once a second and each is handled at once; a burst
// beyond this is stale before it could be applied.
constexpr size_t kSignalQueue = 4;
// Messages handled in one go before the stop request is looked at again.
constexpr int kProcessBudget = 64;

enum class Outcome { Done, Stopped, Lost };

// The listener's private session-bus connection, used by its thread alone.
struct Connection {
    explicit Connection(int stopFd) : stopFd(stopFd) {}
    ~Connection() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sd_bus* bus = nullptr;
    int stopFd;
    std::deque<std::vector<VelocityArg>> pending;  // at most kSignalQueue
    std::string failure;                           // why the connection was lost
};

// A pending call's callback registration; dropping it cancels the callback,
// so its flag may live on the stack of whoever waits.
struct Slot {
    ~Slot() { sd_bus_slot_unref(slot); }
    sd_bus_slot* slot = nullptr;
};

std::vector<VelocityArg> readArgs(sd_bus_message* m) {
    std::vector<VelocityArg> out;
    for (;;) {
        char type = 0;
        if (sd_bus_message_peek_type(m, &type, nullptr) <= 0) break;
        if (type == 'i') {
            int32_t v = 0;
            if (sd_bus_message_read_basic(m, 'i', &v) < 0) break;
            out.emplace_back(v);
        } else if (type == 'd') {
            double v = 0;
            if (sd_bus_message_read_basic(m, 'd', &v) < 0) break;
            out.emplace_back(v);
        } else {
            if (sd_bus_message_skip(m, nullptr) < 0) break;
            out.emplace_back(std::monostate{});
        }
    }
    return out;
}

// Sees every incoming message; keeps the provider's velocity signals.
int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* c = static_cast<Connection*>(userdata);
    if (sd_bus_message_is_signal(m, kVelocityInterface, kVelocityMember) <= 0) return 0;
    const char* path = sd_bus_message_get_path(m);
    if (!path || std::strcmp(path, kProviderPath) != 0) return 0;
    if (c->pending.size() < kSignalQueue) c->pending.push_back(readArgs(m));
    return 0;
}

int onReply(sd_bus_message*, void* userdata, sd_bus_error*) {
    *static_cast<bool*>(userdata) = true;
    return 0;
}

bool stopAsked(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Waits until the connection has something to do, sd-bus's next time-out
// (a call's deadline), or the stop request when it is watched. True when the
// stop request arrived; false otherwise, also when the connection failed
// (the next sd_bus_process says how).
bool waitBus(Connection& c, bool watchStop) {
    const int events = sd_bus_get_events(c.bus);
    if (events < 0) return false;
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(c.bus, &until);
    int ms = -1;
    if (until != UINT64_MAX) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        ms = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(c.bus), static_cast<short>(events), 0}, {c.stopFd, POLLIN, 0}};
    const int n = ::poll(fds, watchStop ? 2 : 1, ms);
    return n > 0 && watchStop && (fds[1].revents & POLLIN);
}

// Processes the connection until done() holds, the stop request comes (when
// watched) or the connection fails.
Outcome drive(Connection& c, const std::function<bool()>& done, bool watchStop) {
    for (;;) {
        const int r = sd_bus_process(c.bus, nullptr);
        if (r < 0) {
            c.failure = errText(r);
            return Outcome::Lost;
        }
        if (done()) return Outcome::Done;
        if (r > 0) continue;
        if (waitBus(c, watchStop)) return Outcome::Stopped;
    }
}

// A method call whose reply (or error, ignored) is waited for. sd-bus turns
// a missing reply into an error reply at the time-out, which ends the wait
// the same way.
Outcome callAndWait(Connection& c, const char* dest, const char* path, const char* iface, const char* member,
                    const std::function<int(sd_bus_message*)>& append, std::chrono::microseconds timeout,
                    bool watchStop, bool* sent) {
    *sent = false;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(c.bus, &m, dest, path, iface, member);
    if (r >= 0 && append) r = append(m);
    bool replied = false;
    Slot slot;
    if (r >= 0) r = sd_bus_call_async(c.bus, &slot.slot, m, onReply, &replied, static_cast<uint64_t>(timeout.count()));
    sd_bus_message_unref(m);
    if (r < 0) {
        // The call never left; a dead connection shows in the next step.
        if (!sd_bus_is_open(c.bus)) {
            c.failure = errText(r);
            return Outcome::Lost;
        }
        return Outcome::Done;
    }
    *sent = true;
    return drive(c, [&] { return replied; }, watchStop);
}

int appendRule(sd_bus_message* m) { return sd_bus_message_append(m, "s", kVelocityMatch); }

int appendOptions(sd_bus_message* m) {
    return sd_bus_message_append(m, "a{sv}", 1, "UpdateInterval", "i", int32_t{1});
}

// RemoveMatch needs no answer: the bus handles it before the next message
// from this connection, so the provider is released after it.
void sendRemoveMatch(Connection& c) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(c.bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "RemoveMatch");
    if (r >= 0) r = appendRule(m);
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) sd_bus_send(c.bus, m, nullptr);
    sd_bus_message_unref(m);
}

void handlePending(service::dbusService& svc, Connection& c) {
    while (!c.pending.empty()) {
        auto args = std::move(c.pending.front());
        c.pending.pop_front();
        handleVelocity(svc, args);
    }
}

// The listener: register with the provider, subscribe, follow the signals
// until asked to stop, then undo it all in reverse.
void listen(service::dbusService& svc, int stopFd) {
    Connection c(stopFd);
    int r = sd_bus_open_user(&c.bus);
    if (r >= 0) r = sd_bus_add_filter(c.bus, nullptr, onMessage, &c);
    if (r < 0) {
        logWarn("gps: D-Bus connect error: {}", errText(r));
        return;
    }

    bool referenced = false, matched = false;
    Outcome o = callAndWait(c, kProviderName, kProviderPath, kGeoclueInterface, "AddReference", nullptr,
                            kCallTimeout, true, &referenced);
    if (o == Outcome::Done) {
        bool sent = false;
        o = callAndWait(c, kProviderName, kProviderPath, kGeoclueInterface, "SetOptions", appendOptions,
                        kCallTimeout, true, &sent);
    }
    if (o == Outcome::Done)
        o = callAndWait(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                        appendRule, kCallTimeout, true, &matched);
    if (o == Outcome::Done) {
        logf("gps: listening for velocity signals");
        for (;;) {
            int n = 0;
            while ((r = sd_bus_process(c.bus, nullptr)) > 0 && ++n < kProcessBudget) {
            }
            if (r < 0) {
                c.failure = errText(r);
                o = Outcome::Lost;
                break;
            }
            handlePending(svc, c);
            // Out of budget: more may be waiting, so only look for a stop.
            if (r > 0 ? stopAsked(stopFd) : waitBus(c, true)) break;
        }
    }
    if (o == Outcome::Lost) {
        logWarn("gps: session bus: {}", c.failure);
        return;
    }
    if (matched) sendRemoveMatch(c);
    if (referenced) {
        bool sent = false;
        callAndWait(c, kProviderName, kProviderPath, kGeoclueInterface, "RemoveReference", nullptr, kReleaseTimeout,
                    false, &sent);
    }
    // Closing (flush included) happens as c goes.
}

} // namespace

// One running listener: its thread and the stop request it watches.
class gpsVolumeController::Listener {
public:
    explicit Listener(service::dbusService& svc) {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
        try {
            thread_ = namedThread("gps", [&svc, fd = stopFd_] {
                try {
                    listen(svc, fd);
                } catch (const std::exception& e) {
                    logWarn("gps: {}", e.what());
                }
            });
        } catch (...) {
            ::close(stopFd_);
            throw;
        }
    }
    // Asks the thread to stop and waits for it: it has released the provider
    // and closed its connection when this returns.
    ~Listener() {
        const uint64_t one = 1;
        const ssize_t w = ::write(stopFd_, &one, sizeof one);
        (void)w;  // a counter that is already set wakes the thread as well
        thread_.join();
        ::close(stopFd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    int stopFd_ = -1;
    std::thread thread_;
};

gpsVolumeController::gpsVolumeController(service::dbusService& svc) : svc_(svc) {}

gpsVolumeController::~gpsVolumeController() { release(); }

void gpsVolumeController::Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (cancel_) return;
    try {
        cancel_ = std::make_unique<Listener>(svc_);
    } catch (const std::exception& e) {
        logWarn("gps: cannot start the listener: {}", e.what());
    }
}

std::unique_ptr<gpsVolumeController::Listener> gpsVolumeController::takeListener() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(cancel_);
}

void gpsVolumeController::Stop() {
    takeListener().reset();  // outside mu_: the listener may take a moment to let go
    applySpeedBoost(svc_, 0, 0, false);
}

void gpsVolumeController::release() { takeListener().reset(); }

void setGPSVolume(service::dbusService& svc, gpsVolumeController& gps, bool enabled) {
    control::updateSettings(svc, [&](Settings& s) { s.GPSVolume = enabled; });
    if (enabled)
        gps.Start();
    else
        gps.Stop();
}

} // namespace velmo::gps
