#pragma once
#include <string>
#include <vector>

namespace velmo::app {

// The daemon's whole life: parse, wire, wait. Returns the exit status for
// the start-up failures; an orderly stop ends the process with status 0.
int runDaemon(const std::vector<std::string>& args);

} // namespace velmo::app
