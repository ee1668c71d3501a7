#include "service/dbus/bus.h"

#include "core/error.h"

#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velmo::dbus {

static std::string errText(int r) { return std::strerror(-r); }

Bus::Bus(Kind kind) {
    int r = kind == Kind::Session ? sd_bus_open_user(&bus_) : sd_bus_open_system(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        throw Error(std::string(kind == Kind::Session ? "session" : "system") + " bus: " + errText(r));
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        throw Error("eventfd: " + std::string(std::strerror(errno)));
    }
}

Bus::~Bus() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        for (auto& o : objects_) sd_bus_slot_unref(o->slot);
        objects_.clear();
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Bus::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void Bus::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;  // a full counter already means "wake up"
}

static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<Bus::Obj*>(userdata);
    return o->h(m);
}

void Bus::addObject(const std::string& path, Handler h) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto o = std::make_unique<Obj>();
    o->h = std::move(h);
    int r = sd_bus_add_object(bus_, &o->slot, path.c_str(),
                              &onMessage, o.get());
    if (r < 0) throw Error("add object " + path + ": " + errText(r));
    objects_.push_back(std::move(o));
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
    return code;
}

int appendArgs(sd_bus_message* m, const service::SignalArgs& args) {
    for (const auto& a : args) {
        int r = 0;
        if (auto* s = std::get_if<std::string>(&a)) {
            r = sd_bus_message_append_basic(m, 's', s->c_str());
        } else if (auto* i = std::get_if<int32_t>(&a)) {
            r = sd_bus_message_append_basic(m, 'i', i);
        } else if (auto* b = std::get_if<bool>(&a)) {
            int v = *b ? 1 : 0;
            r = sd_bus_message_append_basic(m, 'b', &v);
        } else if (auto* d = std::get_if<double>(&a)) {
            r = sd_bus_message_append_basic(m, 'd', d);
        } else if (auto* ad = std::get_if<std::vector<double>>(&a)) {
            r = sd_bus_message_append_array(m, 'd', ad->data(), ad->size() * sizeof(double));
        }
        if (r < 0) return r;
    }
    return 0;
}

void Bus::emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                     const service::SignalArgs& args) {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!bus_) return;
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(bus_, &m, path.c_str(), iface.c_str(), member.c_str()) < 0) return;
        // A signal that cannot be built or sent is dropped: clients ask for
        // the whole state again with RequestState.
        if (appendArgs(m, args) >= 0) sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
    }
    wake();
}

void Bus::loop() {
    while (!stop_) {
        int fd;
        short events;
        uint64_t timeoutUs;
        {
            std::lock_guard<std::recursive_mutex> g(mu_);
            int r;
            // Drain everything that is ready before sleeping.
            do {
                r = sd_bus_process(bus_, nullptr);
            } while (r > 0 && !stop_);
            if (r < 0) {
                // The bus went away; nothing more will arrive.
                return;
            }
            fd = sd_bus_get_fd(bus_);
            events = static_cast<short>(sd_bus_get_events(bus_));
            if (sd_bus_get_timeout(bus_, &timeoutUs) < 0) timeoutUs = UINT64_MAX;
        }
        int timeoutMs = -1;
        if (timeoutUs != UINT64_MAX) {
            struct timespec ts {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t nowUs = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
            timeoutMs = timeoutUs <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((timeoutUs - nowUs + 999) / 1000, 60000));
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
