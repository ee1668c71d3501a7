#pragma once
// Short-lived helper programs (pactl and the like), run without a shell.
#include <chrono>
#include <string>
#include <vector>

namespace velmo {

// Runs argv[0] (looked up on PATH) with argv as its separate arguments, no
// shell in between, standard input from /dev/null. Returns what it wrote on
// standard output; its standard error is captured for the error text.
//
// The daemon blocks SIGINT and SIGTERM in all its threads; the child starts
// with an empty signal mask and the default action for those signals and
// SIGPIPE, so it can be stopped like any program. It runs in its own process
// group: at the time-out the whole group is killed (SIGKILL), the child is
// reaped and the call fails. Nothing but the calling thread waits for it.
//
// Throws NotFoundError when the program cannot be found ("CMD: No such file
// or directory"), velmo::Error on a time-out ("CMD: timed out after N s"), on
// a non-zero exit ("CMD: exit status N: STDERR"), on a fatal signal ("CMD:
// killed by signal N") and on output beyond 16 MiB.
std::string runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

} // namespace velmo
