#pragma once
// The daemon's object on the session bus: "zq.orvane.velmo" at
// "/zq/orvane/velmo". Methods run one thread per call; signals come from the
// shared state record through its signal sink.
#include "service/dbus/bus.h"
#include "service/service.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmo::dbus {

inline constexpr const char* kBusName = "zq.orvane.velmo";
inline constexpr const char* kObjectPath = "/zq/orvane/velmo";
inline constexpr const char* kInterface = "zq.orvane.velmo";

// One in-argument of a method call: s, i, b, d or q.
using InArg = std::variant<std::string, int32_t, bool, double, uint16_t>;
using InArgs = std::vector<InArg>;

// Thrown by a method handler: the caller gets
// "org.freedesktop.DBus.Error.Failed" with this message.
class MethodError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArgDef {
    const char* name;
    const char* type;
};
struct MemberDef {
    const char* name;
    std::vector<ArgDef> in;
    std::vector<ArgDef> out;
};

// The interface's methods and signals, in the order introspection lists them.
const std::vector<MemberDef>& methodTable();
const std::vector<MemberDef>& signalTable();
std::string introspectionXML();

class ServiceObject {
public:
    using MethodFn = std::function<service::SignalArgs(const InArgs&)>;

    // Connects, exports the object and claims the name; throws velmo::Error
    // ("cannot claim dbus name zq.orvane.velmo (already running?)", or the
    // bus library's error). The system bus is optional.
    explicit ServiceObject(service::dbusService& svc);
    ~ServiceObject();

    // Adds a method implementation. Must be one of methodTable(); done before
    // start-up ends, calls to methods without one get UnknownMethod.
    void implement(const std::string& name, MethodFn fn);

    Bus& session() { return *session_; }
    Bus* system() { return system_.get(); }

private:
    class Sink;
    int dispatch(sd_bus_message* m);

    service::dbusService& svc_;
    std::unique_ptr<Bus> session_;
    std::unique_ptr<Bus> system_;
    std::unique_ptr<Sink> sink_;
    std::mutex implMu_;
    std::map<std::string, MethodFn> impl_;
};

// Connects to the session bus and starts the service; see ServiceObject.
std::unique_ptr<ServiceObject> startDbus(service::dbusService& svc);

} // namespace velmo::dbus
