#pragma once
// One process-wide logger on standard error: "YYYY/MM/DD HH:MM:SS message".
// Messages start with their subsystem ("player: ", "dbus: ", ...).
// Standard output is kept for the few lines the front end scripts watch.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmo {

void logLine(std::string_view msg);
// Writes msg and a line feed on standard output, flushed at once.
void printOut(std::string_view msg);

// Test hook: every log line also goes here (nullptr to stop).
using LogHook = void (*)(const std::string& line);
void setLogHook(LogHook hook);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

} // namespace velmo
