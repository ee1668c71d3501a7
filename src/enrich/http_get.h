#pragma once
// A small blocking HTTP GET over libcurl for the online lookups: one easy
// handle per request, a total time-out, redirects followed (at most 5) and
// the whole body read up to a size limit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace velmo::enrich {

struct HttpResult {
    // 0 when no answer came (no network, DNS failure, refused, time-out,
    // connection cut): error then says why.
    long status = 0;
    std::string body;
    // With a status: the body could not be taken whole (larger than the limit).
    std::string error;
    bool transportFailed() const { return status == 0; }
};

// The request seam: the daemon uses httpGet, unit tests plug in a table.
using HttpGetter =
    std::function<HttpResult(const std::string& url, std::chrono::milliseconds timeout, size_t limit)>;

// "velmo/VERSION": both services ask their clients to name themselves.
std::string userAgent();

// Never throws for network trouble; the outcome is in the result.
HttpResult httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t limit);

} // namespace velmo::enrich
