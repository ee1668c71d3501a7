#include "web/qr_handler.h"

#include "control/local_ip.h"
#include "core/error.h"
#include "web/qr/qr.h"

#include <charconv>
#include <mutex>

namespace velmo::web {

namespace {

// The port of a Host header value ("name:port", "[v6]:port"), 0 when it
// names none or a bad one.
int hostPort(std::string_view host) {
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return 0;
    const std::string_view digits = host.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return 0;
    return port;
}

} // namespace

int requestPort(control::Control& c, const Request& r) {
    // The client reached the server on the Host header's port; the server
    // itself may run on a -http port that differs from the setting.
    if (const int p = hostPort(r.header("host"))) return p;
    auto& svc = c.service();
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings ? svc.settings->HTTPPort : 0;
}

Response qrAnswer(int port, const std::function<std::string(int)>& urlFor) {
    // Without a port there is no address to show either.
    const std::string url = port > 0 ? urlFor(port) : "";
    if (url.empty()) return Response::text(503, "no WiFi IP available");
    Response out;
    try {
        out.body = qr::PNG(url, 8);
    } catch (const Error& e) {
        return Response::text(500, e.what());
    }
    out.contentType = "image/png";
    out.headers.emplace_back("Cache-Control", "no-cache");
    return out;
}

Response handleQR(control::Control& c, const Request& r) { return qrAnswer(requestPort(c, r), control::localURL); }

} // namespace velmo::web
