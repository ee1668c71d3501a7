#pragma once
// A D-Bus connection on sd-bus with its own dispatch thread. sd-bus is not
// thread-safe, so every use of the raw handle happens under mu(); the loop
// thread polls without the lock and is woken when another thread queued
// something to send.
#include "service/sinks.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace velmo::dbus {

class Bus {
public:
    enum class Kind { Session, System };
    // Throws velmo::Error with the connection failure.
    explicit Bus(Kind kind);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Starts the dispatch thread.
    void start();

    // Raw access; hold mu() around every use.
    sd_bus* raw() { return bus_; }
    std::recursive_mutex& mu() { return mu_; }
    // Tells the loop that messages were queued from another thread.
    void wake();

    // Message handler for every call to path: return >0 when handled, 0 to
    // let the bus answer (unknown method). Called on the loop thread, lock held.
    using Handler = std::function<int(sd_bus_message*)>;
    void addObject(const std::string& path, Handler h);

    // Asks the bus daemon for a well-known name; returns its reply code
    // (1 = primary owner). Throws velmo::Error when the request fails.
    uint32_t requestName(const std::string& name, uint32_t flags);

    void emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                    const service::SignalArgs& args);

public:
    struct Obj {
        Handler h;
        sd_bus_slot* slot = nullptr;
    };

private:
    void loop();

    sd_bus* bus_ = nullptr;
    std::recursive_mutex mu_;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::unique_ptr<Obj>> objects_;
};

// Appends the arguments to a message being built ("s", "i", "b", "d", "ad").
int appendArgs(sd_bus_message* m, const service::SignalArgs& args);

} // namespace velmo::dbus
