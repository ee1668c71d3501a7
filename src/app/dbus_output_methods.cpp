#include "app/dbus_methods.h"

namespace velmo::app {

void registerOutputMethods(dbus::ServiceObject&, control::Control&) {}

} // namespace velmo::app
