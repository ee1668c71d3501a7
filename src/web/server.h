#pragma once
// The web remote's HTTP server: one I/O thread serves every connection, so
// open event streams and idle connections cost no thread; handlers that may
// wait run on the job pool and their answers are posted back.
#include "control/control.h"
#include "web/sse_hub.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velmo::web {

// What one client may hold of the server. A car's hotspot is shared with
// every passenger's phone, so none of them may use up the descriptors, the
// memory or the I/O thread; tests lower these to reach them quickly.
struct httpLimits {
    // Connections open at once; 0 is 256 or half the process's descriptor
    // limit, whichever is less, so the player and the library keep theirs.
    // At the cap a new connection closes the oldest idle one (waiting for a
    // request) or the oldest stalled event stream; with neither it is
    // answered 503 and closed.
    size_t maxConnections = 0;
    // Event streams open at once; a new one closes the most stalled, else
    // the oldest (a browser's EventSource reconnects by itself).
    size_t maxEventStreams = 128;
    // An event stream whose browser takes no byte for this long is closed.
    std::chrono::milliseconds streamStall = std::chrono::seconds(15);
    // The longest chunk-size line (extensions included) and trailer part.
    size_t lineLimit = 4 * 1024;
};

class httpServer {
public:
    httpServer(control::Control& ctl, sseHub& hub, int port, httpLimits limits = {});
    ~httpServer();
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    // Binds every interface; throws velmo::Error with the system's message
    // when the port cannot be had. Port 0 picks a free one (tests).
    void listen();
    // The port listened on, once listen() returned.
    int port() const;
    // Serves until stop(); returns at once when listen() was not called.
    void serve();
    // Safe from any thread.
    void stop();

    // The whole task: "http: listening on :PORT", then serve; "http: %v"
    // and return when the port cannot be had.
    void run();

    // The event stream's idle comment comes every 15 s; tests shorten it.
    // Call before serve().
    void setHeartbeat(std::chrono::milliseconds every);

    // Connections open now (event streams included); for tests and benchmarks.
    size_t connections() const;
    // The connection cap in force, once listen() returned.
    size_t maxConnections() const;

    class Impl;  // the connections reach it; defined with them

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmo::web
