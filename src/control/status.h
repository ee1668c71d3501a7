#pragma once
// The status page: what the background work is doing, how much of the
// library is analysed, and the latest errors. The scanner and the
// enrichment report into the shared record (setScanStatus, setEnrichPhase,
// addStatusError); this adds the library's counts.
#include "service/service.h"

#include <cstdint>
#include <string>

namespace velmo::control {

struct LibraryCounts {
    int64_t totalTracks = 0;    // rows that are not temporary
    int64_t scannedTracks = 0;  // of those, the ones with a duration
    int64_t enrichQueued = 0;   // rows of the enrichment work list
};

// Each count is 0 when the library cannot be opened or that count fails.
LibraryCounts libraryCounts();

// One compact object, keys in alphabetical order, every key always present
// ("errors" is [] when there are none). Never fails.
std::string GetStatus(service::dbusService& svc);

} // namespace velmo::control
