#pragma once
// Which device the music comes out of, as the sound server sees it: its
// command-line tool pactl lists the sinks. Nothing is cached; every call
// runs pactl again.
#include "control/system_bus.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::control {

// A pactl that takes longer is killed and counts as failed: a hung child
// would otherwise hold the calling method thread for ever.
inline constexpr std::chrono::milliseconds kPactlTimeout{5000};

// Runs pactl as found on PATH, without a shell, with args as separate
// words; its standard output. Throws velmo::Error when it cannot be run,
// fails or hangs (NotFoundError when it is not installed).
std::string runPactl(const std::vector<std::string>& args);

// From "pactl list sinks short": the device address of the first A2DP
// Bluetooth sink ("bluez_sink." ADDRESS ".a2dp_sink" in the second field,
// "_" turned back into ":"), or "" without one.
std::string sinkMACFromShortList(std::string_view text);

// From "pactl list sinks": "usb" as soon as a sink is named neither
// "sink.…" nor "bluez_sink.…"; otherwise "headphone" when the active port
// of "sink.primary_output" mentions "headphone" or "headset"; else
// "speaker".
std::string outputTypeFromSinks(std::string_view text);

// {"name":NAME,"type":TYPE}: a Bluetooth output ("bt") with the device's
// name (its address when the name cannot be read, or sys is null), else
// the wired type from the long sink list with an empty name. A pactl that
// fails leaves "speaker".
std::string GetOutputInfo(SystemBus* sys);

// Failures of the outside sources (pactl, BlueZ) change only the answer,
// but are logged ("dbus: TEXT"): once per kind until that kind succeeds or
// fails differently, since front ends poll these methods.
void reportOutsideFailure(const std::string& kind, const std::string& text);
void reportOutsideSuccess(const std::string& kind);

} // namespace velmo::control
