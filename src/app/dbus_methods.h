#pragma once
// The velmo D-Bus object's methods: each translates its arguments onto the
// control layer and its outcome into a reply.
#include "control/control.h"
#include "gps/gps.h"
#include "service/dbus/service_object.h"

namespace velmo::app {

// A method without out-arguments: runs fn with the call's arguments and
// answers success (a throw becomes the error reply).
template <class F>
dbus::MethodFn noReply(F fn) {
    return [fn](const dbus::Args& a) {
        fn(a);
        return dbus::Reply{};
    };
}

void registerDbusMethods(dbus::ServiceObject& obj, control::Control& ctl);

// Groups of methods, each in its own file; registerDbusMethods calls them.
// Albums, tracks, envelope and rescans.
void registerLibraryMethods(dbus::ServiceObject& obj, control::Control& ctl);
// Output device, Bluetooth, status and the sibling application's downloads.
void registerOutputMethods(dbus::ServiceObject& obj, control::Control& ctl);
// SetGPSVolume, on the speed-volume controller (called after registerDbusMethods).
void registerGpsMethods(dbus::ServiceObject& obj, service::dbusService& svc, gps::gpsVolumeController& gps);

} // namespace velmo::app
