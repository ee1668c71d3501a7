#pragma once
// Names for the daemon's threads, as top -H, gdb, ps -L and
// /proc/PID/task/TID/comm show them. A new thread inherits its creator's
// name, so every thread the daemon starts names itself first: otherwise all
// of them read as the process.
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmo {

// The kernel keeps at most 15 bytes of a thread's name.
constexpr size_t kThreadNameMax = 15;

// Names the calling thread; a longer name is cut to 15 bytes. A refusal by
// the system is logged and the thread runs on under its inherited name.
void setThreadName(std::string_view name);

// The calling thread's name.
std::string threadName();

// Starts a thread that names itself, then runs body. Throws
// std::system_error when the system refuses the thread, as std::thread does.
template <class Body>
std::thread namedThread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        setThreadName(name);
        body();
    });
}

} // namespace velmo
