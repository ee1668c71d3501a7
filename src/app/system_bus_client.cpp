/*
 * Implements the control layer's bus interface by turning each operation into one blocking D-Bus
 * call under a shared time limit. Object listing goes through ObjectManager, and property access
 * through the standard Properties interface. Callers get the class through the factory at the end,
 * since it is local to this file.
 */
#include "app/system_bus_client.h"

#include "core/error.h"

namespace velmo::app {

namespace {

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

class BusClient final : public control::SystemBus {
public:
    BusClient(dbus::Bus& bus, std::chrono::milliseconds timeout) : bus_(bus), timeout_(timeout) {}

    std::map<std::string, std::vector<std::string>> managedObjects(const std::string& dest) override {
        std::map<std::string, std::vector<std::string>> out;
        // The reader fills the map while the call is waiting for its reply, so the reference
        // capture stays valid and the map is complete when it is returned.
        bus_.call(dest, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {}, timeout_,
                  [&out](sd_bus_message* m) { out = dbus::readObjectInterfaces(m); });
        return out;
    }

    control::BusProperty getProperty(const std::string& dest, const std::string& path, const std::string& iface,
                                     const std::string& name) override {
        // A value of a type the reader does not carry fails the read, which
        // is what the caller makes of any other type too.
        const auto out = bus_.call(dest, path, kPropertiesIface, "Get", {iface, name}, timeout_);
        // Get answers with exactly one variant. The shape must be checked before inner() unwraps
        // it.
        if (out.size() != 1 || out[0].signature() != "v") throw Error(dest + " " + path + " Get: unexpected reply");
        const dbus::Value& v = out[0].inner();
        if (v.signature() == "s") return v.str();
        if (v.signature() == "q") return v.u16();
        return std::monostate{};
    }

    void setProperty(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& name, uint16_t value) override {
        // Set expects its third argument as a variant, hence the wrapping of the plain 16-bit
        // value.
        bus_.call(dest, path, kPropertiesIface, "Set", {iface, name, dbus::Value::variant(value)}, timeout_);
    }

    void callMethod(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& member) override {
        bus_.call(dest, path, iface, member, {}, timeout_, nullptr);
    }

private:
    dbus::Bus& bus_;
    std::chrono::milliseconds timeout_;
};

} // namespace

std::unique_ptr<control::SystemBus> systemBusClient(dbus::Bus& bus, std::chrono::milliseconds timeout) {
    return std::make_unique<BusClient>(bus, timeout);
}

} // namespace velmo::app
