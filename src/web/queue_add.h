#pragma once
// POST /queue/add as the web remote offers it: what it names must lie in the
// folders the remote serves, and a path whose bytes are not UTF-8 can be
// named by the "raw" form /browse hands out.
#include "web/http.h"

namespace velmo::web {

// Body {"path": P} or {"raw": query-escaped bytes of P} ("raw" wins when
// both are given). A path that reaches outside the music roots and the
// upload folders answers 403 "outside served folders" and queues nothing;
// everything else is answered as the plain add answers it.
Response handleQueueAddServed(control::Control& c, const Request& r);

} // namespace velmo::web
