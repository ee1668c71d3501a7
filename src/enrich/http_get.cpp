#include "enrich/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#ifndef VELMO_VERSION
#error "VELMO_VERSION must be defined by the build"
#endif

namespace velmo::enrich {

namespace {

struct Sink {
    std::string body;
    size_t limit = 0;
    bool overflow = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->body.size() + len > s->limit) {
        s->overflow = true;
        return 0;  // makes curl stop with a write error
    }
    s->body.append(data, len);
    return len;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string userAgent() { return std::string("velmo/") + VELMO_VERSION; }

HttpResult httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t limit) {
    globalInit();
    HttpResult out;
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) {
        out.error = fmt::format("GET {}: cannot create a request", url);
        return out;
    }
    Sink sink;
    sink.limit = limit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string agent = userAgent();
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Addresses come from the services' answers: nothing but the web.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Signals would reach other threads' handlers; the time-out works without them.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        // The service answered, but with more than any sane answer holds.
        out.status = status;
        out.error = fmt::format("GET {}: body larger than {} bytes", url, limit);
        return out;
    }
    if (rc != CURLE_OK) {
        // A cut connection counts as no answer even after the status line:
        // the body is incomplete and a later try may do better.
        out.error = fmt::format("GET {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return out;
    }
    out.status = status;
    out.body = std::move(sink.body);
    return out;
}

} // namespace velmo::enrich
