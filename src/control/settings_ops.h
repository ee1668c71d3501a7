#pragma once
// Reading and changing the settings, the equaliser and the volumes. Every
// change is made under the service lock, written to settings.json at once and
// announced with its signal after the lock is released. Errors are thrown as
// velmo::Error with the decoder's or the file system's message.
#include "control/control.h"

#include <functional>
#include <string>

namespace velmo::control {

// Changes the shared record under the service lock and saves it; the record
// as this change left it is returned (the file may already hold a later
// change too). For every method that changes one setting.
Settings updateSettings(service::dbusService& svc, const std::function<void(Settings&)>& change);

std::string GetSettings(Control& c);
// Replaces the whole record: a field the text leaves out becomes empty,
// false or 0. Malformed text changes nothing.
void SetSettings(Control& c, const std::string& json);

// The band list; "null" when empty.
std::string GetEQ(Control& c);
// Stored, saved and, while the equaliser is on, heard at once.
void SetEQ(Control& c, const std::string& json);
void SetEQEnabled(Control& c, bool enabled);

// Presets: configDir/"eq_presets"/safeName(name)+".json".
std::string eqPresetDir();
std::string GetEQPresets(Control& c);
void SaveEQPreset(Control& c, const std::string& name);  // "invalid name"
void LoadEQPreset(Control& c, const std::string& name);
void DeleteEQPreset(Control& c, const std::string& name);

void SetSkipSilence(Control& c, bool enabled);

// The player's own volume factor, 0..2.
double GetVolume(Control& c);
void SetVolume(Control& c, double fraction);

// The sound server's default output device, 1.0 = 100 %; 1.0 and no effect
// without a connection to the server. Set at most 150 %.
double GetSystemVolume(Control& c);
void SetSystemVolume(Control& c, double fraction);

// The web remote's address, or empty when it is off or unreachable.
std::string GetLocalURL(Control& c);

} // namespace velmo::control
