#pragma once
// The velmo D-Bus object's methods: each translates its arguments onto the
// control layer and its outcome into a reply.
#include "control/control.h"
#include "service/dbus/service_object.h"

namespace velmo::app {

void registerDbusMethods(dbus::ServiceObject& obj, control::Control& ctl);

} // namespace velmo::app
