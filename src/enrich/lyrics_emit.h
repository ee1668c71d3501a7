#pragma once
#include "core/messages.h"
#include "service/service.h"

namespace velmo::enrich {

// Looks up the stored lyrics of a queue entry and emits them ("[]" without
// an entry, a library or a title). Opens its own library connection.
void emitLyricsForTrack(service::dbusService& svc, const TrackInfo* entry);

} // namespace velmo::enrich
