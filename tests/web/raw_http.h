#pragma once
// A deliberately plain HTTP client for the server tests: raw bytes over a
// socket, so a test can send what no well-behaved client would (a cut head,
// a foreign Origin, a stream it never reads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmo::testing {

class RawConn {
public:
    explicit RawConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~RawConn() { close(); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            off += static_cast<size_t>(n);
        }
    }
    // Reads until the text holds `what` or the peer closes; gives up after
    // the bound. Returns everything read so far.
    const std::string& readUntil(const std::string& what, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (got_.find(what) == std::string::npos && !eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }
    // Everything up to the peer's close.
    const std::string& readAll(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return readUntil(std::string(1, '\0') + "never", bound);
    }
    bool eof() const { return eof_; }
    std::string& text() { return got_; }

private:
    int fd_ = -1;
    std::string got_;
    bool eof_ = false;
};

// Polls until p holds: what the server does on its own thread shows up
// soon, but not by the time a send returns. False after the bound.
template <class Pred>
bool waitFor(Pred p, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One request on its own connection (Connection: close); the whole answer.
inline std::string roundTrip(int port, const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& extraHeaders = "") {
    RawConn c(port);
    c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    return c.readAll();
}

} // namespace velmo::testing
