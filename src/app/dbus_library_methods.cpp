#include "app/dbus_methods.h"

namespace velmo::app {

void registerLibraryMethods(dbus::ServiceObject&, control::Control&) {}

} // namespace velmo::app
