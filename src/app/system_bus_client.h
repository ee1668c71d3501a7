#pragma once
// The control layer's SystemBus on a D-Bus connection (the daemon's system
// bus). Each call waits for its reply for at most the given time.
#include "control/system_bus.h"
#include "service/dbus/bus.h"

#include <chrono>
#include <memory>

namespace velmo::app {

// BlueZ answers at once; one that does not should not hold a method thread
// for sd-bus's default of 25 s.
inline constexpr std::chrono::milliseconds kSystemBusTimeout{5000};

// The connection must outlive what is returned.
std::unique_ptr<control::SystemBus> systemBusClient(dbus::Bus& bus,
                                                    std::chrono::milliseconds timeout = kSystemBusTimeout);

} // namespace velmo::app
