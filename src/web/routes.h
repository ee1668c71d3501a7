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

// Whether a request's Host header names this device rather than someone
// else's domain: an IP literal (IPv4, or IPv6 in brackets), "localhost", a
// name with no dot, a name under ".local" or the device's own name (the
// port, a trailing dot and case aside). A page served from a public DNS
// name that is later pointed at this device (DNS rebinding) sends that name
// as Host and its Origin matches it, so the Origin check alone lets it
// through; single-label and ".local" names resolve only on this network,
// where a client may send requests directly anyway. An absent Host (a
// client older than HTTP/1.1) is allowed: every browser sends one.
bool hostAllowed(std::string_view host, std::string_view ownName);
// The longest matching route; "/" matches every path that starts with "/".
const Route* matchRoute(std::string_view path);

} // namespace velmo::web
