#pragma once
// One process-wide logger on standard error: "YYYY/MM/DD HH:MM:SS message".
// Messages start with their subsystem ("player: ", "dbus: ", ...).
// When standard error is the systemd journal (JOURNAL_STREAM names it), each
// line instead starts with its priority ("<3>", "<4>", "<6>") and carries no
// time of its own: the journal stamps and filters lines by those.
// Standard output is kept for the few lines the front end scripts watch.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmo {

// syslog priorities, as the journal reads them.
enum class LogLevel { err = 3, warning = 4, info = 6 };

void logLine(std::string_view msg, LogLevel level = LogLevel::info);
// Writes msg and a line feed on standard output, flushed at once.
void printOut(std::string_view msg);

// Test hook: every log line also goes here, as written (nullptr to stop).
using LogHook = void (*)(const std::string& line);
void setLogHook(LogHook hook);

// True when the stream JOURNAL_STREAM ("DEVICE:INODE") names is the file
// open on fd: only then is a priority prefix understood. A value that does
// not match (a child that inherited the variable but writes elsewhere) or
// does not parse is false.
bool isJournalStream(int fd, const char* journalStream);
// The line as it is written: "<N>message\n" for the journal, else
// "YYYY/MM/DD HH:MM:SS message\n". Lines inside msg each get the prefix, so
// the journal does not demote a message's second line to the default.
std::string formatLogLine(std::string_view msg, LogLevel level, bool journal);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}
// Something failed and was handled or worked around: the user may notice.
template <class... Args>
void logWarn(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...), LogLevel::warning);
}
// The daemon cannot do its work: it ends, or a whole function is lost.
template <class... Args>
void logErr(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...), LogLevel::err);
}

} // namespace velmo
