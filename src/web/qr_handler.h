#pragma once
// GET /qr.png: the web remote's own address as a QR code, drawn afresh on
// every request so that a change of network shows at once.
#include "web/http.h"

#include <functional>
#include <string>

namespace velmo::web {

// Any method. 503 "no WiFi IP available" without a usable local address.
Response handleQR(control::Control& c, const Request& r);

// The port the page was reached on: the Host header's explicit port, else
// the setting HTTPPort; 0 when neither gives one.
int requestPort(control::Control& c, const Request& r);

// The answer for the address `urlFor(port)` gives ("" for none); handleQR
// passes control::localURL.
Response qrAnswer(int port, const std::function<std::string(int)>& urlFor);

} // namespace velmo::web
