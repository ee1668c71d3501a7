#pragma once
#include "service/dbus/service_object.h"
#include "service/service.h"

namespace velmo::app {

// The queue and transport methods: each becomes one queue command, sent
// without waiting, and replies at once (Shutdown saves the position first).
void registerTransportMethods(dbus::ServiceObject& obj, service::dbusService& svc);

} // namespace velmo::app
