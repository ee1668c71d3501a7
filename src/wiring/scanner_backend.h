#pragma once
#include "scanner/scanner.h"

#include <memory>

namespace velmo::wiring {

// The daemon's backend: the scanner's own library connection (kept for the
// task's life), TagLib tags, the one-pass analyser and the online lookups
// (addresses from the environment, enrich::onlineFromEnv). Without a library
// ("scanner: library unavailable: ..." logged) nothing is cached or stored.
std::unique_ptr<scanner::ScannerBackend> newScannerBackend();

} // namespace velmo::wiring
