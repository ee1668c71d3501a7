#include "app/dbus_methods.h"

namespace velmo::app {

void registerGpsMethods(dbus::ServiceObject& obj, service::dbusService& svc, gps::gpsVolumeController& gps) {
    auto* s = &svc;
    auto* g = &gps;
    // Stopping waits until the provider has been released, which can take
    // the provider's reply time: this runs on the call pool, not the
    // dispatch thread, so other calls go on meanwhile.
    obj.implement("SetGPSVolume", [s, g](const dbus::Args& a) {
        gps::setGPSVolume(*s, *g, a.boolean(0));
        return dbus::Reply{};
    });
}

} // namespace velmo::app
