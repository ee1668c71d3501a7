#pragma once
// The outgoing system-bus calls the Bluetooth operations make, without any
// bus library: the app layer implements this on the daemon's system-bus
// connection, so the operations stay testable and the control layer stays
// free of sd-bus.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmo::control {

// A property value as far as the Bluetooth operations look at it: a
// string, a 16-bit unsigned integer, or anything else (monostate).
using BusProperty = std::variant<std::monostate, std::string, uint16_t>;

// Every call waits for its reply, for a bounded time, and throws
// velmo::Error when it fails: an error reply, no reply in time, a lost
// connection.
class SystemBus {
public:
    virtual ~SystemBus() = default;
    // org.freedesktop.DBus.ObjectManager.GetManagedObjects on dest at "/":
    // each object's path and the names of its interfaces.
    virtual std::map<std::string, std::vector<std::string>> managedObjects(const std::string& dest) = 0;
    // org.freedesktop.DBus.Properties.Get.
    virtual BusProperty getProperty(const std::string& dest, const std::string& path, const std::string& iface,
                                    const std::string& name) = 0;
    // org.freedesktop.DBus.Properties.Set with the value as a 16-bit
    // unsigned variant.
    virtual void setProperty(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& name, uint16_t value) = 0;
    // A method without arguments; what it returns is not looked at.
    virtual void callMethod(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& member) = 0;
};

} // namespace velmo::control
