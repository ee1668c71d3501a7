/*
 * Turns each log message into one finished string, writes it to standard error and then hands the
 * same string to the hook, if one is set. Whether lines take the journal or the timestamp form is
 * settled at the first log line and kept. One mutex covers both output streams, so lines from
 * different threads do not mix.
 */
#include "core/log.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace {
std::mutex gLogMu;
std::atomic<LogHook> gHook{nullptr};

// Decided once: the daemon never moves its standard error.
bool toJournal() {
    static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

// The number must use up all of s: "12" passes, "12x" and "" fail.
template <class T>
bool parseWhole(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}
} // namespace

void setLogHook(LogHook hook) { gHook.store(hook); }

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    std::string_view v(journalStream);
    const auto colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    if (!parseWhole(v.substr(0, colon), dev) || !parseWhole(v.substr(colon + 1), ino)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string formatLogLine(std::string_view msg, LogLevel level, bool journal) {
    std::string line;
    if (!journal) {
        std::time_t t = std::time(nullptr);
        std::tm tm {};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
        line = stamp;
        line.append(msg);
        if (line.back() != '\n') line.push_back('\n');
        return line;
    }
    // Priorities are single digits.
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>', '\0'};
    line.reserve(msg.size() + sizeof prefix);
    std::size_t start = 0;
    // Tested at the end, so an empty msg still gives one prefixed line. At warning level "a\nb\n"
    // becomes "<4>a\n<4>b\n": after the last feed start equals msg.size(), and no empty third line
    // follows.
    do {
        std::size_t end = msg.find('\n', start);
        if (end == std::string_view::npos) end = msg.size();
        line += prefix;
        line.append(msg.substr(start, end - start));
        line.push_back('\n');
        start = end + 1;
    } while (start < msg.size());
    return line;
}

void logLine(std::string_view msg, LogLevel level) {
    const std::string line = formatLogLine(msg, level, toJournal());
    {
        std::lock_guard<std::mutex> g(gLogMu);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // Loaded once, so a concurrent setLogHook(nullptr) cannot clear the pointer between test and
    // call. It runs after gLogMu is released, since a hook that calls printOut would otherwise
    // deadlock.
    if (LogHook h = gHook.load()) h(line);
}

void printOut(std::string_view msg) {
    std::lock_guard<std::mutex> g(gLogMu);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace velmo
