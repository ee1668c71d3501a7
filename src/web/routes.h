#pragma once
// The web remote's route table. A pattern that ends in "/" matches every
// path that begins with it, any other only its exact path; the longest
// match wins, so "/" catches whatever nothing else claims.
#include "web/http.h"

#include <string_view>
#include <vector>

namespace velmo::web {

enum class RouteKind {
    Quick,   // answers from memory without waiting: run where the request arrived
    Pool,    // may wait for the library, the disk or the queue: run on the job pool
    Events,  // the event stream
    Stream,  // a body consumed as it arrives (uploads)
};

struct Route {
    std::string_view pattern;
    RouteKind kind;
    Handler handler = nullptr;
    StreamHandler stream = nullptr;
};

const std::vector<Route>& routeTable();
// The longest matching route; "/" matches every path that starts with "/".
const Route* matchRoute(std::string_view path);

} // namespace velmo::web
