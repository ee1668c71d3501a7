/*
 * Writes timestamped log lines to standard error and plain lines to standard output, both under
 * one mutex, so that output from concurrent threads stays whole.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmo {

namespace {
std::mutex gLogMu;
std::atomic<LogHook> gHook{nullptr};
} // namespace

void setLogHook(LogHook hook) { gHook.store(hook); }

void logLine(std::string_view msg) {
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(msg);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    {
        std::lock_guard<std::mutex> g(gLogMu);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // Runs after gLogMu is released, so a hook may call printOut without deadlocking. It gets the
    // stamped line, line feed included.
    if (LogHook h = gHook.load()) h(line);
}

void printOut(std::string_view msg) {
    std::lock_guard<std::mutex> g(gLogMu);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace velmo
