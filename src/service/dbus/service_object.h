#pragma once
// The daemon's object on the session bus: "zq.orvane.velmo" at
// "/zq/orvane/velmo". Signals come from the shared state record through its
// signal sink; methods run on the connection's bounded call pool.
//
// Start-up has two phases. startDbus connects, claims the name and attaches
// the signal sink, but answers nothing yet; the caller then implements every
// method and attaches the queues, and start() begins dispatching. Calls that
// arrive in between wait in the bus and are answered after start().
#include "service/dbus/bus.h"
#include "service/dbus/object.h"
#include "service/service.h"

#include <memory>
#include <string>

namespace velmo::dbus {

inline constexpr const char* kBusName = "zq.orvane.velmo";
inline constexpr const char* kObjectPath = "/zq/orvane/velmo";
inline constexpr const char* kInterface = "zq.orvane.velmo";

// The object's table: the interface's methods and signals in the order the
// introspection data lists them, then Introspectable. No properties.
const ObjectDef& velmoObject();
std::string introspectionXML();

class ServiceObject {
public:
    // Connects, claims the name and attaches the signal sink; throws
    // velmo::Error ("cannot claim dbus name zq.orvane.velmo (already
    // running?)", or the bus library's error). The system bus is optional.
    // IsReady and RequestState are implemented here.
    explicit ServiceObject(service::dbusService& svc);
    ~ServiceObject();
    ServiceObject(const ServiceObject&) = delete;
    ServiceObject& operator=(const ServiceObject&) = delete;

    // Implements a method of the interface (a later call for the same name
    // replaces the earlier one). Throws velmo::Error for a name the interface
    // does not have, and after start(). Methods left without one (as
    // SetVolumeBoost) answer UnknownMethod.
    void implement(const std::string& name, MethodFn fn);
    // For a constant answer that neither waits nor locks (see Object).
    void implementInline(const std::string& name, MethodFn fn);

    // Publishes the object and begins dispatching on both connections.
    void start();
    bool started() const { return object_->published(); }

    // Writes out every queued reply and signal; called before the process exits.
    void flush();

    Bus& session() { return *session_; }
    Bus* system() { return system_.get(); }
    Object& object() { return *object_; }

private:
    class Sink;

    service::dbusService& svc_;
    std::unique_ptr<Bus> session_;
    std::unique_ptr<Bus> system_;
    std::unique_ptr<Object> object_;
    std::unique_ptr<Sink> sink_;
};

// Phase one of the service; see ServiceObject.
std::unique_ptr<ServiceObject> startDbus(service::dbusService& svc);

} // namespace velmo::dbus
