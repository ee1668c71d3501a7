#include "service/dbus/bus.h"

#include "core/error.h"
#include "core/log.h"
#include "core/thread_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

namespace velmo::dbus {

static std::string errText(int r) { return std::strerror(r < 0 ? -r : r); }

Bus::Bus(Kind kind, size_t callWorkers) {
    int r = kind == Kind::Session ? sd_bus_open_user(&bus_) : sd_bus_open_system(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        throw Error(std::string(kind == Kind::Session ? "session" : "system") + " bus: " + errText(r));
    }
    init(callWorkers);
}

Bus::Bus(const std::string& address, size_t callWorkers) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) {
        if (bus_) sd_bus_unref(bus_);
        bus_ = nullptr;
        throw Error("bus " + address + ": " + errText(r));
    }
    init(callWorkers);
}

void Bus::init(size_t callWorkers) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const int e = errno;
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        throw Error("eventfd: " + errText(e));
    }
    calls_ = std::make_unique<JobPool>("dbus", callWorkers, JobPool::ThreadStarter{}, "dbus-call");
}

Bus::~Bus() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    calls_.reset();  // waits for the calls still running; they reply under mu_
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Released explicitly so that the name is free when this returns, not
    // whenever the daemon notices the closed socket.
    if (connected_) {
        for (const auto& n : names_)
            sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", nullptr, nullptr, "s", n.c_str());
    }
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    ::close(wakeFd_);
}

void Bus::start() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (thread_.joinable()) return;
    dispatching_ = true;
    thread_ = namedThread("dbus", [this] { loop(); });
}

void Bus::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;  // a full counter already means "wake up"
}

bool Bus::flush() {
    int r;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        r = sd_bus_flush(bus_);
    }
    wake();
    return r >= 0;
}

uint32_t Bus::requestName(const std::string& name, uint32_t flags) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", &err, &reply, "su", name.c_str(), flags);
    if (r < 0) {
        std::string msg = err.message ? err.message : errText(r);
        sd_bus_error_free(&err);
        throw Error(msg);
    }
    uint32_t code = 0;
    r = sd_bus_message_read(reply, "u", &code);
    sd_bus_message_unref(reply);
    if (r < 0) throw Error("RequestName reply: " + errText(r));
    if (code == 1 || code == 4) names_.push_back(name);  // primary owner, or already was
    return code;
}

std::string Bus::uniqueName() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    const char* n = nullptr;
    if (sd_bus_get_unique_name(bus_, &n) < 0 || !n) return {};
    return n;
}

bool Bus::emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                     const std::vector<Value>& args) {
    std::string why;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), iface.c_str(), member.c_str());
        if (r < 0) {
            why = errText(r);
        } else {
            try {
                appendValues(m, args);
                r = sd_bus_send(bus_, m, nullptr);
                if (r < 0) why = errText(r);
            } catch (const std::exception& e) {
                why = e.what();
            }
            sd_bus_message_unref(m);
        }
    }
    wake();
    if (!why.empty()) {
        signalFailed(member, why);
        return false;
    }
    signalSent(member);
    return true;
}

namespace {

// One outgoing call between the dispatch thread, which stores the reply,
// and the caller, which waits for it. The reply callback only ever runs on
// the dispatch thread under the bus lock, and the caller drops its slot
// under that lock before this goes away, so no callback can outlive it.
struct PendingCall {
    std::mutex mu;
    std::condition_variable cv;
    sd_bus_message* reply = nullptr;  // a reference of our own, once in
};

int onCallReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<PendingCall*>(userdata);
    std::lock_guard<std::mutex> g(p->mu);
    if (!p->reply) p->reply = sd_bus_message_ref(m);
    p->cv.notify_all();
    return 0;
}

// sd-bus has its own timer for the reply (it answers NoReply through the
// callback); the caller's wait is only the backstop for a loop that no
// longer runs, so it gives sd-bus some room first.
constexpr std::chrono::milliseconds kCallGrace{2000};

std::string secondsText(std::chrono::milliseconds t) { return fmt::format("{:g} s", t.count() / 1000.0); }

} // namespace

std::vector<Value> Bus::call(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& member, const std::vector<Value>& args,
                             std::chrono::milliseconds timeout) {
    std::vector<Value> out;
    call(dest, path, iface, member, args, timeout, [&out](sd_bus_message* m) { out = readValues(m); });
    return out;
}

void Bus::call(const std::string& dest, const std::string& path, const std::string& iface, const std::string& member,
               const std::vector<Value>& args, std::chrono::milliseconds timeout, const ReplyReader& read) {
    const std::string what = dest + " " + path + " " + (iface.empty() ? "" : iface + ".") + member;
    timeout = std::max(timeout, std::chrono::milliseconds(1));  // 0 would mean sd-bus's default of 25 s
    PendingCall pending;
    sd_bus_slot* slot = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Without the loop nobody would take the reply in: fail now rather
        // than after the whole time-out.
        if (!thread_.joinable()) throw Error(what + ": connection not dispatching yet");
        if (thread_.get_id() == std::this_thread::get_id()) throw Error(what + ": called on the dispatch thread");
        if (!connected_) throw Error(what + ": connection lost");
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, dest.c_str(), path.c_str(),
                                               iface.empty() ? nullptr : iface.c_str(), member.c_str());
        if (r < 0) throw Error(what + ": " + errText(r));
        try {
            appendValues(m, args);
        } catch (const std::exception& e) {
            sd_bus_message_unref(m);
            throw Error(what + ": " + e.what());
        }
        r = sd_bus_call_async(bus_, &slot, m, &onCallReply, &pending,
                              static_cast<uint64_t>(timeout.count()) * 1000u);
        sd_bus_message_unref(m);
        if (r < 0) throw Error(what + ": " + errText(r));
    }
    wake();  // the loop sends the call and re-reads the timer with the new deadline
    {
        std::unique_lock<std::mutex> lk(pending.mu);
        pending.cv.wait_for(lk, timeout + kCallGrace, [&] { return pending.reply != nullptr; });
    }

    std::lock_guard<std::recursive_mutex> g(mu_);
    sd_bus_slot_unref(slot);  // from here on the callback cannot run
    sd_bus_message* reply;
    {
        std::lock_guard<std::mutex> lk(pending.mu);
        reply = std::exchange(pending.reply, nullptr);
    }
    if (!reply) throw Error(what + ": no reply within " + secondsText(timeout + kCallGrace));
    // Released under the bus lock, before it is let go (declared after g).
    std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> own(reply, sd_bus_message_unref);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        const std::string name = e && e->name ? e->name : "";
        const std::string msg = e && e->message && *e->message ? e->message : name;
        throw CallError(name, what + ": " + msg);
    }
    if (read) {
        try {
            read(reply);
        } catch (const std::exception& e) {
            throw Error(what + ": reply: " + e.what());
        }
    }
}

void Bus::signalFailed(const std::string& member, const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(failMu_);
        auto [it, fresh] = lastFailure_.try_emplace(member, reason);
        if (!fresh) {
            if (it->second == reason) return;
            it->second = reason;
        }
    }
    logWarn("dbus: signal {}: {}", member, reason);
}

void Bus::signalSent(const std::string& member) {
    std::lock_guard<std::mutex> g(failMu_);
    if (!lastFailure_.empty()) lastFailure_.erase(member);
}

void Bus::loop() {
    while (!stop_) {
        int fd = -1;
        short events = 0;
        uint64_t timeoutUs = UINT64_MAX;
        {
            // One message per turn, so that replies from the call workers
            // get the lock between two incoming messages.
            std::lock_guard<std::recursive_mutex> g(mu_);
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                connected_ = false;
                logErr("dbus: connection lost: {}", errText(r));
                return;
            }
            if (r > 0) continue;
            fd = sd_bus_get_fd(bus_);
            events = static_cast<short>(sd_bus_get_events(bus_));
            if (sd_bus_get_timeout(bus_, &timeoutUs) < 0) timeoutUs = UINT64_MAX;
        }
        int timeoutMs = -1;
        if (timeoutUs != UINT64_MAX) {
            struct timespec ts {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t nowUs =
                static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
            timeoutMs = timeoutUs <= nowUs
                            ? 0
                            : static_cast<int>(std::min<uint64_t>((timeoutUs - nowUs + 999) / 1000, 60000));
        }
        struct pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
        int pr = ::poll(p, 2, timeoutMs);
        if (pr > 0 && (p[1].revents & POLLIN)) {
            uint64_t v;
            ssize_t n = ::read(wakeFd_, &v, sizeof v);
            (void)n;
        }
    }
}

} // namespace velmo::dbus
