#pragma once
// The page, the status snapshot, the event stream's opening events and the
// transport and queue-editing endpoints. Each turns a request into one
// queue command offered without waiting: a full or absent queue drops it
// and the answer is 204 all the same, so no request waits for the queue.
#include "web/http.h"

#include <string>

namespace velmo::web {

Response handleUI(control::Control& c, const Request& r);
Response handleStatus(control::Control& c, const Request& r);
Response handlePlay(control::Control& c, const Request& r);
Response handlePause(control::Control& c, const Request& r);
Response handleNext(control::Control& c, const Request& r);
// Back to the previous entry within the first 3000 ms, else to the start.
Response handlePrevious(control::Control& c, const Request& r);
Response handleSeek(control::Control& c, const Request& r);
Response handlePlayAt(control::Control& c, const Request& r);
Response handleQueueClear(control::Control& c, const Request& r);
Response handleQueueAdd(control::Control& c, const Request& r);
Response handleQueueMove(control::Control& c, const Request& r);
Response handleQueueDelete(control::Control& c, const Request& r);

// The event stream's first two events, framed: "status", then "lyrics"
// (looked up in the library by title, artist and the nearest duration
// when the current track's lyrics are not known yet).
struct EventsOpening {
    std::string status;
    std::string lyrics;
};
EventsOpening eventsOpening(control::Control& c);

// The signed decimal index after a prefix, up to the next "/": HttpError
// 400 "bad index" otherwise.
int64_t pathIndex(std::string_view path, std::string_view prefix);

} // namespace velmo::web
