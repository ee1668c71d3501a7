#pragma once
// A D-Bus connection on sd-bus with its own dispatch thread and a bounded
// pool for method calls. sd-bus is not thread-safe, so every use of the raw
// handle happens under mu(); the loop thread polls without the lock and is
// woken when another thread queued something to send.
//
// Nothing is dispatched before start(): messages that arrive earlier (calls
// made right after the name was claimed) wait in sd-bus's queue and are
// answered once the objects are complete.
#include "core/error.h"
#include "core/job_pool.h"
#include "service/dbus/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace velmo::dbus {

// The error reply of an outgoing call: the peer's error name apart, and the
// message "DEST PATH IFACE.MEMBER: MESSAGE" as the text. sd-bus answers a call
// that timed out or whose connection closed the same way
// (org.freedesktop.DBus.Error.NoReply).
class CallError : public Error {
public:
    CallError(std::string name, const std::string& message) : Error(message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class Bus {
public:
    enum class Kind { Session, System };
    // Method calls running at once per connection; more wait their turn.
    static constexpr size_t kCallWorkers = 8;

    // Throws velmo::Error with the connection failure.
    explicit Bus(Kind kind, size_t callWorkers = kCallWorkers);
    // A bus at a D-Bus address ("unix:path=/x/bus"), for tests and tools.
    explicit Bus(const std::string& address, size_t callWorkers = kCallWorkers);
    // Stops dispatching, waits for running calls, releases the names it
    // claimed and closes. The objects exported on it must be gone first.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Begins dispatching (once; later calls do nothing).
    void start();
    bool dispatching() const { return dispatching_.load(); }
    // False once the connection was lost.
    bool connected() const { return connected_.load(); }

    // Writes out everything queued; false when the bus is gone. Used before
    // the process exits so the last replies and signals reach the daemon.
    bool flush();

    // Asks the bus daemon for a well-known name; returns its reply code
    // (1 = primary owner). Throws velmo::Error when the request fails.
    uint32_t requestName(const std::string& name, uint32_t flags);
    std::string uniqueName();

    // Sends a signal to no particular destination. A signal that cannot be
    // built or sent is logged ("dbus: signal NAME: REASON") and dropped:
    // clients ask for the whole state again with RequestState.
    bool emitSignal(const std::string& path, const std::string& iface, const std::string& member,
                    const std::vector<Value>& args);
    // The log line for a signal that could not go out. A failure repeated for
    // the same signal is logged once until that signal goes out again, so a
    // dead connection does not flood the log at the visualiser's rate.
    void signalFailed(const std::string& member, const std::string& reason);

    // A method call to another service; waits for the reply up to timeout.
    // The connection's lock is held only to queue the call and to read the
    // reply, never across the round trip: the dispatch thread takes the
    // reply in and hands it over, so other calls, replies and signals on
    // the connection go on meanwhile.
    //
    // Needs the dispatch thread: before start(), and on the dispatch thread
    // itself (it would wait for itself), a call fails at once. Throws
    // CallError for an error reply (including sd-bus's own for a time-out or
    // a connection that closed while waiting), velmo::Error when the call
    // cannot be made or no reply came. The Bus must outlive its callers; a
    // call worker of this same Bus waiting here holds up its destructor for
    // at most the time-out.
    std::vector<Value> call(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& member, const std::vector<Value>& args,
                            std::chrono::milliseconds timeout);
    // The same, for replies of types Value does not carry (GetManagedObjects'
    // a{oa{sa{sv}}}): read gets the reply positioned at its first argument,
    // on the calling thread with the connection's lock held (so it must only
    // read the message). What it throws reaches the caller.
    using ReplyReader = std::function<void(sd_bus_message*)>;
    void call(const std::string& dest, const std::string& path, const std::string& iface, const std::string& member,
              const std::vector<Value>& args, std::chrono::milliseconds timeout, const ReplyReader& read);

    // For the objects exported on this connection.
    sd_bus* raw() { return bus_; }
    std::recursive_mutex& mu() { return mu_; }
    // Tells the loop that messages were queued from another thread.
    void wake();
    JobPool& calls() { return *calls_; }

private:
    void init(size_t callWorkers);
    void loop();
    void signalSent(const std::string& member);

    sd_bus* bus_ = nullptr;
    std::recursive_mutex mu_;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dispatching_{false};
    std::atomic<bool> connected_{true};
    std::thread thread_;
    std::unique_ptr<JobPool> calls_;
    std::vector<std::string> names_;  // under mu_

    std::mutex failMu_;
    std::map<std::string, std::string> lastFailure_;  // member -> reason logged
};

} // namespace velmo::dbus
