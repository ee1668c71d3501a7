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

class httpServer {
public:
    httpServer(control::Control& ctl, sseHub& hub, int port);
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

    class Impl;  // the connections reach it; defined with them

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmo::web
