// Every test of this executable talks to one private session bus.
#include "../dbus/dbus_fixture.h"

namespace {
::testing::Environment* const kBusEnv = ::testing::AddGlobalTestEnvironment(new velmo::testing::PrivateBusEnv);
} // namespace
