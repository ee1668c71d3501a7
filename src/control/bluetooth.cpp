/*
 * Finds the Bluetooth output through pactl, then reads its name and volume or changes the volume
 * through BlueZ. The entry points start from the sink's address, derive the device path from it
 * and, for the transport's volume, search for the transport object below that path. An Error from
 * either side is caught and reported under a label for the operation, and a success is reported
 * under the same label, so callers see fallback values instead of exceptions.
 */
#include "control/bluetooth.h"

#include "control/output.h"
#include "core/error.h"
#include "core/json.h"

namespace velmo::control {

namespace {

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kTransport = "org.bluez.MediaTransport1";
constexpr const char* kMediaControl = "org.bluez.MediaControl1";

} // namespace

std::string btFindSinkMAC() {
    try {
        std::string mac = sinkMACFromShortList(runPactl({"list", "sinks", "short"}));
        reportOutsideSuccess("pactl list sinks short");
        return mac;
    } catch (const Error& e) {
        reportOutsideFailure("pactl list sinks short", e.what());
        // An empty address stands both for no Bluetooth sink and for a failed pactl run, and the
        // callers stop on it.
        return {};
    }
}

std::string btDevicePath(const std::string& mac) {
    std::string p = "/org/bluez/hci0/dev_" + mac;
    // Starts after the prefix, at index 20; the 1 is subtracted because sizeof also counts the
    // closing NUL. AA:BB:CC:DD:EE:FF ends as dev_AA_BB_CC_DD_EE_FF.
    for (size_t i = sizeof "/org/bluez/hci0/dev_" - 1; i < p.size(); ++i)
        if (p[i] == ':') p[i] = '_';
    return p;
}

std::optional<std::string> btFindTransportPath(SystemBus& bus, const std::string& devicePath) {
    std::map<std::string, std::vector<std::string>> objects;
    try {
        objects = bus.managedObjects(kBluez);
        reportOutsideSuccess("bluez objects");
    } catch (const Error& e) {
        reportOutsideFailure("bluez objects", e.what());
        return std::nullopt;
    }
    // The closing slash limits the match to children: the device object itself is skipped, and so
    // is a sibling whose name merely begins the same way.
    const std::string below = devicePath + "/";
    for (const auto& [path, ifaces] : objects) {
        if (!path.starts_with(below)) continue;
        for (const auto& i : ifaces)
            if (i == kTransport) return path;
    }
    return std::nullopt;
}

std::string btDeviceName(SystemBus* sys, const std::string& mac) {
    if (!sys) return mac;
    try {
        BusProperty name = sys->getProperty(kBluez, btDevicePath(mac), kDevice, "Name");
        reportOutsideSuccess("bluez Name");
        if (auto* s = std::get_if<std::string>(&name)) return *s;
    } catch (const Error& e) {
        reportOutsideFailure("bluez Name", e.what());
    }
    return mac;
}

std::string GetBtInfo(SystemBus* sys) {
    const std::string mac = btFindSinkMAC();
    if (mac.empty()) return "{}";
    const std::string name = btDeviceName(sys, mac);
    // These defaults stay when there is no bus, no transport or no 16-bit volume, so absVol is
    // what tells a real volume of 0 from an unknown one.
    int64_t volume = 0;
    bool absVol = false;
    if (sys) {
        if (auto transport = btFindTransportPath(*sys, btDevicePath(mac))) {
            try {
                BusProperty v = sys->getProperty(kBluez, *transport, kTransport, "Volume");
                reportOutsideSuccess("bluez Volume");
                if (auto* q = std::get_if<uint16_t>(&v)) {
                    volume = *q;
                    absVol = true;
                }
            } catch (const Error& e) {
                // Usual for a device without absolute volume: logged once.
                reportOutsideFailure("bluez Volume", e.what());
            }
        }
    }
    json::Value v = json::Value::object();
    v.set("absVol", absVol).set("name", name).set("volume", volume);
    return json::write(v);
}

void SetBtVolume(SystemBus* sys, uint16_t volume) {
    if (!sys) return;
    const std::string mac = btFindSinkMAC();
    if (mac.empty()) return;
    auto transport = btFindTransportPath(*sys, btDevicePath(mac));
    if (!transport) return;
    try {
        sys->setProperty(kBluez, *transport, kTransport, "Volume", volume);
        reportOutsideSuccess("bluez set Volume");
    } catch (const Error& e) {
        reportOutsideFailure("bluez set Volume", e.what());
    }
}

void btMediaControl(SystemBus* sys, const std::string& method) {
    if (!sys) return;
    const std::string mac = btFindSinkMAC();
    if (mac.empty()) return;
    try {
        sys->callMethod(kBluez, btDevicePath(mac), kMediaControl, method);
        // The label includes the method, so a working VolumeUp does not count as a success of
        // VolumeDown.
        reportOutsideSuccess("bluez " + method);
    } catch (const Error& e) {
        reportOutsideFailure("bluez " + method, e.what());
    }
}

} // namespace velmo::control
