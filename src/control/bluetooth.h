#pragma once
// The Bluetooth output: its address from the sound server's sink list, its
// name and its own volume from BlueZ on the system bus. Nothing is cached;
// each call asks again. Without a system bus (sys null) names fall back to
// the address and the setters do nothing; BlueZ's errors (unknown device,
// no transport, a volume it refuses) only change the answer.
#include "control/system_bus.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::control {

inline constexpr const char* kBluez = "org.bluez";

// The address of the first A2DP Bluetooth sink in "pactl list sinks
// short", or "" (none, or pactl failed).
std::string btFindSinkMAC();

// "/org/bluez/hci0/dev_" + the address with "_" for ":" (BlueZ's object of
// the device; always adapter hci0).
std::string btDevicePath(const std::string& mac);

// An object below the device path ("DEVICE/…") with the interface
// org.bluez.MediaTransport1, the first in path order when there are
// several; none when there is none or BlueZ cannot be asked.
std::optional<std::string> btFindTransportPath(SystemBus& bus, const std::string& devicePath);

// org.bluez.Device1.Name of the device when it reads as a string, else the
// address.
std::string btDeviceName(SystemBus* sys, const std::string& mac);

// {"absVol":B,"name":NAME,"volume":N} for the Bluetooth output, the volume
// (and absVol true) only when its transport has a 16-bit Volume; "{}"
// without a Bluetooth output.
std::string GetBtInfo(SystemBus* sys);

// Sets the transport's Volume as given (BlueZ itself takes 0 to 127 and
// refuses the rest); nothing without a system bus, an output or a transport.
void SetBtVolume(SystemBus* sys, uint16_t volume);

// Calls org.bluez.MediaControl1.METHOD on the device, without arguments;
// nothing without a system bus or an output.
void btMediaControl(SystemBus* sys, const std::string& method);
inline void BtVolumeUp(SystemBus* sys) { btMediaControl(sys, "VolumeUp"); }
inline void BtVolumeDown(SystemBus* sys) { btMediaControl(sys, "VolumeDown"); }

} // namespace velmo::control
