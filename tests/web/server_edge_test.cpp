// The server's edge against clients that do not play by the rules: lines
// that never end, foreign host names, connections past the cap, streams
// that are opened and dropped or never read.
#include "control/ops_fixture.h"
#include "web/raw_http.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/sse_hub.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <memory>
#include <thread>

namespace velmo::web {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string statusLine(const std::string& r) { return r.substr(0, r.find("\r\n")); }
std::string bodyOf(const std::string& r) {
    const size_t at = r.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : r.substr(at + 4);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kQuarantine = true;
#else
constexpr bool kQuarantine = false;
#endif

size_t residentBytes() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

class EdgeTest : public testing::OpsFixture {
protected:
    EdgeTest() { svc.SSEHub = &hub; }
    ~EdgeTest() override {
        if (server) {
            server->stop();
            io.join();
            // A snapshot job still running reaches the server.
            pool.waitIdle();
            server.reset();
        }
        svc.SSEHub = nullptr;
    }
    void serve(httpLimits limits = {}) {
        server = std::make_unique<httpServer>(ctl, hub, 0, limits);
        server->listen();
        port = server->port();
        io = std::thread([this] { server->serve(); });
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // A stream whose opening events were read.
    std::unique_ptr<RawConn> openStream() {
        auto c = std::make_unique<RawConn>(port);
        c->send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        EXPECT_NE(c->readUntil("event: lyrics").find("event: lyrics"), std::string::npos);
        return c;
    }

    sseHub hub;
    std::unique_ptr<httpServer> server;
    int port = 0;
    std::thread io;
};

TEST_F(EdgeTest, ChunkLinesThatNeverEndAreRefused) {
    serve();
    struct Case {
        const char* name;
        std::string start;  // after the head
        char filler;
    };
    const std::vector<Case> cases = {
        {"a chunk extension", "5;", 'a'},
        {"the chunk size's digits", "", '0'},
        {"a trailer", "0\r\nX-Trailer: ", 'b'},
        {"the trailer part's lines", "0\r\n", 'c'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(port);
        conn.send("POST /seek HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
        // Twice the bound, then nothing more: the server must not wait for
        // the line's end.
        std::string filler(8 * 1024, c.filler);
        if (c.filler == 'c') {
            filler.clear();
            while (filler.size() < 8 * 1024) filler += "X-A: b\r\n";
        }
        conn.send(filler);
        const std::string& r = conn.readAll();
        EXPECT_EQ(statusLine(r), "HTTP/1.1 400 Bad Request") << r;
        EXPECT_EQ(bodyOf(r), "chunk line too long\n");
        EXPECT_TRUE(conn.eof());
    }
    // Extensions and trailers within the bound are read as before.
    const std::string r = [&] {
        RawConn conn(port);
        conn.send("POST /seek HTTP/1.1\r\nHost: " + host() +
                  "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3;name=value\r\n{\"m\r\n6\r\ns\":12}\r\n0\r\nX-Checksum: 1\r\n\r\n");
        return conn.readAll();
    }();
    EXPECT_EQ(statusLine(r), "HTTP/1.1 204 No Content") << r;
    ASSERT_EQ(drain().size(), 1u);
}

TEST_F(EdgeTest, AFloodOfOneLineCostsNoMemory) {
    serve();
    const size_t before = residentBytes();
    RawConn conn(port);
    conn.send("POST /seek HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n5;");
    const std::string block(64 * 1024, 'a');
    size_t sent = 0;
    try {
        for (; sent < (size_t{64} << 20); sent += block.size()) conn.send(block);
    } catch (const std::exception&) {
        // Closed once the drain's bound was read.
    }
    EXPECT_LT(sent, size_t{64} << 20) << "the server read the whole flood";
    EXPECT_LT(residentBytes(), before + (size_t{32} << 20));
    EXPECT_EQ(statusLine(roundTrip(port, "GET", "/status")), "HTTP/1.1 200 OK");
}

TEST(HostAllowed, OnlyNamesOfThisDeviceOrItsNetwork) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"192.168.4.1:80", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"localhost:8080", true},
        {"LOCALHOST.", true},
        {"car.localhost", true},
        {"carputer:8080", true},
        {"CARPUTER.local:8080", true},
        {"velmo.local", true},
        {"x", true},
        {"carputer.example.net", true},
        {"attacker.example:8080", false},
        {"attacker.example", false},
        {"attacker.example.", false},
        {"127.0.0.1.nip.io", false},
        {"1.2.3", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[attacker.example]", false},
        {"local", true},
        {"evil.local.example", false},
        {"a b", false},
        {":8080", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, "carputer.example.net"), c.allowed) << c.host;
    EXPECT_FALSE(hostAllowed("carputer.example.net", ""));
}

TEST_F(EdgeTest, ForeignHostNamesAreMisdirectedOnEveryRoute) {
    serve();
    const std::string evil = "attacker.example:" + std::to_string(port);
    struct Case {
        const char* method;
        const char* target;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/status"}, {"POST", "/play"}, {"GET", "/browse"},
                                           {"GET", "/"}, {"GET", "/events"}, {"POST", "/upload"}}) {
        SCOPED_TRACE(c.target);
        RawConn conn(port);
        conn.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: " + evil +
                  "\r\nOrigin: http://" + evil + "\r\nContent-Length: 0\r\n\r\n");
        const std::string& r = conn.readAll();
        EXPECT_EQ(statusLine(r), "HTTP/1.1 421 Misdirected Request") << r;
        EXPECT_EQ(bodyOf(r), "misdirected request: unknown host\n");
    }
    EXPECT_TRUE(drain().empty());
    // The device's own names are served.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    for (const std::string& h : {std::string(own), std::string(own) + ".local", std::string("localhost")}) {
        RawConn conn(port);
        conn.send("POST /play HTTP/1.1\r\nHost: " + h + ":" + std::to_string(port) +
                  "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(statusLine(conn.readAll()), "HTTP/1.1 204 No Content") << h;
    }
}

TEST_F(EdgeTest, HeadAnswersCarryNoBody) {
    serve();
    const std::string get = roundTrip(port, "GET", "/status");
    RawConn conn(port);
    // Two HEADs and a GET on one connection: a stray body would be read as
    // the next answer's head.
    const std::string head = "HEAD /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    conn.send(head + "HEAD /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + "GET /status HTTP/1.1\r\nHost: " +
              host() + "\r\nConnection: close\r\n\r\n");
    const std::string& all = conn.readAll();
    ASSERT_TRUE(conn.eof());
    const size_t second = all.find("HTTP/1.1", 1), third = all.find("HTTP/1.1", second + 1);
    ASSERT_NE(third, std::string::npos) << all;
    const std::string first = all.substr(0, second);
    EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK");
    EXPECT_NE(first.find("Content-Length: " + std::to_string(bodyOf(get).size()) + "\r\n"), std::string::npos)
        << first;
    EXPECT_EQ(bodyOf(first), "");
    const std::string events = all.substr(second, third - second);
    EXPECT_EQ(statusLine(events), "HTTP/1.1 200 OK");
    EXPECT_NE(events.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(events), "");
    EXPECT_EQ(bodyOf(all.substr(third)), bodyOf(get));
    EXPECT_EQ(hub.subscribers(), 0u);
}

TEST_F(EdgeTest, ARefusedBodyIsDrainedSoTheAnswerIsRead) {
    serve();
    struct Case {
        const char* name;
        std::string head;
        const char* status;
    };
    const std::string body(512 * 1024, 'x');
    const std::vector<Case> cases = {
        {"cross-origin", "POST /next HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\n", "403"},
        {"foreign host", "POST /next HTTP/1.1\r\nHost: attacker.example\r\n", "421"},
        {"announced too large", "POST /seek HTTP/1.1\r\nHost: " + host() + "\r\n", "413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(port);
        const size_t announced = c.status == std::string("413") ? 2000000 : body.size();
        // Head and body at once, as a browser sends a form: the answer comes
        // while the body is still on its way.
        try {
            conn.send(c.head + "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + body);
        } catch (const std::exception&) {
            ADD_FAILURE() << "the server reset the connection under the body";
        }
        const std::string& r = conn.readAll();
        EXPECT_EQ(r.substr(9, 3), c.status) << r;
        EXPECT_TRUE(conn.eof());
    }
    EXPECT_TRUE(drain().empty());
}

TEST_F(EdgeTest, StreamsOpenedAndDroppedAtOnceLeaveNothingBehind) {
    serve();  // the heartbeat keeps its 15 s: a connection it held would show
    // The opening snapshot is taken on the job pool; held up there, it
    // arrives after each browser already left.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    pool.post([&] {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
    });
    for (int i = 0; i < 100; ++i) {
        RawConn c(port);
        c.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        svc.emitPosition(i);  // no snapshot is shared across a publication
    }
    ASSERT_TRUE(waitFor([&] { return hub.subscribers() == 0; }));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waitFor([&] { return server->connections() == 0; }, 5s)) << server->connections();
    EXPECT_EQ(hub.subscribers(), 0u);
}

TEST_F(EdgeTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
    httpLimits limits;
    limits.maxConnections = 8;
    limits.maxEventStreams = 8;
    serve(limits);
    EXPECT_EQ(server->maxConnections(), 8u);
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawConn>(port));
        ASSERT_TRUE(waitFor([&] { return server->connections() == idle.size(); }));
    }
    // A keep-alive connection between requests is as idle as a silent one.
    idle[1]->send("GET /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_NE(idle[1]->readUntil("\"volume\"").find("200 OK"), std::string::npos);
    EXPECT_EQ(statusLine(roundTrip(port, "GET", "/status")), "HTTP/1.1 200 OK");
    idle[0]->readAll(5s);
    EXPECT_TRUE(idle[0]->eof());
    // Full again: the next oldest goes, not the one that asked last.
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waitFor([&] { return server->connections() == 8; }));
    EXPECT_EQ(statusLine(roundTrip(port, "GET", "/status")), "HTTP/1.1 200 OK");
    idle[2]->readAll(5s);
    EXPECT_TRUE(idle[2]->eof());
    EXPECT_FALSE(idle[1]->eof());
    EXPECT_TRUE(waitFor([&] { return server->connections() == 7; }));
    idle.clear();
    ASSERT_TRUE(waitFor([&] { return server->connections() == 0; }));

    // Every connection a stream that reads: nothing to close, the new one
    // is told at once.
    std::vector<std::unique_ptr<RawConn>> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(openStream());
    const std::string r = roundTrip(port, "GET", "/status");
    EXPECT_EQ(statusLine(r), "HTTP/1.1 503 Service Unavailable") << r;
    EXPECT_EQ(bodyOf(r), "too many connections\n");
    EXPECT_EQ(hub.subscribers(), 8u);
}

TEST_F(EdgeTest, AtTheStreamCapTheOldestStreamMakesRoom) {
    httpLimits limits;
    limits.maxEventStreams = 3;
    serve(limits);
    std::vector<std::unique_ptr<RawConn>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(openStream());
    streams.push_back(openStream());
    streams[0]->readAll(5s);
    EXPECT_TRUE(streams[0]->eof());
    EXPECT_TRUE(waitFor([&] { return hub.subscribers() == 3; }));
    svc.emitPosition(4321);
    for (size_t i = 1; i < streams.size(); ++i)
        EXPECT_NE(streams[i]->readUntil("{\"ms\":4321}").find("{\"ms\":4321}"), std::string::npos) << i;
}

TEST_F(EdgeTest, AStreamThatIsNotReadIsClosedAndCostsNoCopies) {
    httpLimits limits;
    limits.streamStall = 500ms;
    serve(limits);
    auto reader = openStream();
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (int i = 0; i < 40; ++i) stalled.push_back(openStream());
    const size_t before = residentBytes();
    // Each event is 1 MiB: held once for every browser, 40 stalled ones
    // would cost 40 MiB each round if each had its own copy.
    const std::string pad(1 << 20, 'p');
    for (int i = 0; i < 12; ++i) {
        hub.send("position", json::Value::object().set("ms", i).set("pad", pad));
        const std::string want = "{\"ms\":" + std::to_string(i) + ",";
        ASSERT_NE(reader->readUntil(want).find(want), std::string::npos) << i;
        reader->text().clear();
    }
    // AddressSanitizer keeps freed memory in quarantine: growth there says
    // nothing about what is held.
    if (!kQuarantine) {
        EXPECT_LT(residentBytes(), before + (size_t{100} << 20));
    }
    // The stalled browsers are closed once they took nothing for the bound;
    // the one that reads stays.
    EXPECT_TRUE(waitFor([&] { return hub.subscribers() == 1; })) << hub.subscribers();
    EXPECT_TRUE(waitFor([&] { return server->connections() == 1; }));
    svc.emitPosition(99);
    EXPECT_NE(reader->readUntil("{\"ms\":99}").find("{\"ms\":99}"), std::string::npos);
}

std::mutex acceptLinesMu;
std::vector<std::string> acceptLines;

size_t acceptLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> g(acceptLinesMu);
    return static_cast<size_t>(std::count_if(acceptLines.begin(), acceptLines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// The descriptor limit that leaves exactly `spare` numbers free.
rlim_t limitLeaving(int spare) {
    std::vector<bool> used;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const size_t fd = static_cast<size_t>(std::atoi(e->d_name));
            if (fd >= used.size()) used.resize(fd + 1);
            used[fd] = true;
        }
        closedir(d);
    }
    size_t n = 0;
    for (int free = 0;; ++n) {
        if (n >= used.size() || !used[n]) ++free;
        if (free == spare) return static_cast<rlim_t>(n + 1);
    }
}

TEST_F(EdgeTest, OutOfDescriptorsAcceptingPausesAndIsLoggedOnce) {
    httpLimits limits;
    limits.maxConnections = 1000;  // the descriptors run out first
    serve(limits);
    acceptLines.clear();
    setLogHook([](const std::string& line) {
        if (line.find("http: accept") == std::string::npos) return;
        std::lock_guard<std::mutex> g(acceptLinesMu);
        acceptLines.push_back(line);
    });
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    rlimit normal{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
    rlimit low = normal;
    low.rlim_cur = limitLeaving(8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The clients live in a process of their own, with its own descriptors:
    // only the server's run out. The child makes system calls only.
    const pid_t child = fork();
    if (child == 0) {
        // Only the parent's end of each pipe stays open: the child learns
        // of the parent's end, however it ends.
        ::close(ready[0]);
        ::close(hold[1]);
        setrlimit(RLIMIT_NOFILE, &normal);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 40; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
        }
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        (void)!::read(hold[0], &c, 1);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    struct Release {
        int hold, ready;
        pid_t child;
        rlimit normal;
        ~Release() {
            setrlimit(RLIMIT_NOFILE, &normal);
            setLogHook(nullptr);
            ::close(hold);  // the child's read ends
            ::close(ready);
            int status = 0;
            if (child > 0) waitpid(child, &status, 0);
        }
    } release{hold[1], ready[0], child, normal};
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the clients could not connect";
    const bool paused = waitFor([] { return acceptLinesWith("; pausing") > 0; });
    // Room again: the pause ends by itself.
    setrlimit(RLIMIT_NOFILE, &normal);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(waitFor([] { return acceptLinesWith("accepting again") > 0; }));
    EXPECT_EQ(statusLine(roundTrip(port, "GET", "/status")), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> g(acceptLinesMu);
    ASSERT_EQ(acceptLines.size(), 2u);
    EXPECT_NE(acceptLines[0].find("http: accept: Too many open files; pausing"), std::string::npos)
        << acceptLines[0];
}

} // namespace
} // namespace velmo::web
