// The server over real sockets on 127.0.0.1: framing, refusals, limits, and
// the event stream's life from the first events to the browser leaving.
#include "control/ops_fixture.h"
#include "web/raw_http.h"
#include "web/server.h"
#include "web/sse_hub.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <thread>

namespace velmo::web {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Linux shows one directory per thread of the process under /proc/self/task, so the count includes
// the test's own thread and the server's. Entries starting with a dot ("." and "..") are skipped;
// if the directory can't be opened the result is 0.
size_t threadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class ServerTest : public testing::OpsFixture {
protected:
    // The order matters: the hub is hooked into svc so that emitted events reach the streams, the
    // heartbeat is cut to 300 ms so a test can see one quickly, and listen() runs before the port
    // is read and before the thread starts. A test can thus connect at once, even if serve() has
    // not begun.
    ServerTest() {
        svc.SSEHub = &hub;
        server = std::make_unique<httpServer>(ctl, hub, 0);
        server->setHeartbeat(300ms);
        server->listen();
        port = server->port();
        io = std::thread([this] { server->serve(); });
    }
    // stop() has to precede the join, or serve() would keep the thread running. The join precedes
    // reset() because the thread still uses the server. svc is declared outside this class and
    // outlives hub, so its pointer is cleared before hub goes.
    ~ServerTest() override {
        server->stop();
        io.join();
        server.reset();
        svc.SSEHub = nullptr;
    }

    sseHub hub;
    std::unique_ptr<httpServer> server;
    int port = 0;
    std::thread io;
};

TEST_F(ServerTest, AnswersAreFramedWhole) {
    std::string r = roundTrip(port, "POST", "/play");
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 204 No Content");
    // Skipping the four bytes of the blank line leaves the body, which must be empty for a 204.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
    r = roundTrip(port, "GET", "/play");
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "POST required\n");
    r = roundTrip(port, "GET", "/status");
    EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(r.find("\"queue\":null"), std::string::npos);
    // Just the first request queued a command; the refused GET and the status read leave none
    // behind.
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
    RawConn c(port);
    const std::string req = "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    // The three requests go out in one write, so the server must find where each ends and keep the
    // following bytes for the next.
    c.send(req + req + req);
    waitFor([&] {
        // "zzz" occurs in no answer, so this waits out the 50 ms and returns the text received so
        // far. That is why the count starts from the beginning on each pass.
        const std::string& t = c.readUntil("zzz", 50ms);
        size_t n = 0, at = 0;
        while ((at = t.find("204 No Content", at)) != std::string::npos) ++n, ++at;
        return n == 3;
    });
    EXPECT_FALSE(c.eof());
    EXPECT_EQ(drain().size(), 3u);
}

TEST_F(ServerTest, ForeignOriginsCannotDriveThePlayer) {
    struct Case {
        const char* method;
        const char* target;
        std::string headers;
        int status;
    };
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::vector<Case> cases = {
        {"POST", "/next", "Origin: http://evil.example\r\n", 403},
        {"POST", "/next", "Origin: http://127.0.0.1:1\r\n", 403},
        {"POST", "/next", "Origin: null\r\n", 403},
        {"DELETE", "/queue/0", "Origin: http://evil.example\r\n", 403},
        {"POST", "/next", "Origin: http://" + host + "\r\n", 204},
        {"POST", "/next", "Origin: HTTP://" + host + "\r\n", 204},
        {"POST", "/next", "", 204},
        {"GET", "/status", "Origin: http://evil.example\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.headers);
        const std::string r = roundTrip(port, c.method, c.target, "", c.headers);
        // "HTTP/1.1 " is nine characters, so the three from index 9 are the status code.
        EXPECT_EQ(r.substr(9, 3), std::to_string(c.status));
        if (c.status == 403) {
            EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "cross-origin request refused\n");
        }
        // A refusal must have no effect on the player. Draining here also empties the channel for
        // the next case.
        EXPECT_EQ(drain().size(), c.status == 204 ? 1u : 0u);
    }
}

TEST_F(ServerTest, LargeBodiesAreRefused) {
    // Announced too large: refused before a byte of it is read.
    {
        RawConn c(port);
        c.send("POST /seek HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
        EXPECT_EQ(c.readUntil("\r\n").substr(9, 3), "413");
    }
    // Sent chunked past the limit.
    RawConn c(port);
    // A chunked body announces no total, so the limit can only be applied while counting what
    // arrives.
    c.send("POST /seek HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(64 * 1024, ' ');
    char size[16];
    // A chunk's size line is hexadecimal: 64 * 1024 gives "10000".
    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    try {
        // 20 chunks make 1,310,720 bytes. The closing zero-size chunk is never sent, so the 413
        // cannot depend on the body being complete. The next test gets about 900,000 bytes
        // through, which puts the limit between the two.
        for (int i = 0; i < 20; ++i) c.send(size + chunk + "\r\n");
    } catch (const std::exception&) {
        // The server may close before the client finished sending.
    }
    EXPECT_NE(c.readAll().find("413"), std::string::npos);
    EXPECT_TRUE(drain().empty());
}

TEST_F(ServerTest, HugeAndDeeplyNestedJsonIsBadJson) {
    // These 200,000 bytes are well-formed JSON and shorter than the body accepted below, so the
    // 400 is due to the depth of 100,000 levels. A parser recursing without a bound could exhaust
    // the stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string r = roundTrip(port, "POST", "/seek", deep);
    EXPECT_EQ(r.substr(9, 3), "400");
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "bad json\n");
    // Large but flat: size alone is no reason for a 400, and the extra key "pad" does not disturb
    // the seek.
    const std::string big = "{\"ms\": 5, \"pad\": \"" + std::string(900000, 'x') + "\"}";
    r = roundTrip(port, "POST", "/seek", big);
    EXPECT_EQ(r.substr(9, 3), "204");
}

TEST_F(ServerTest, EventStreamOpensWithStatusThenLyricsAndFollows) {
    RawConn c(port);
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string& t = c.readUntil("event: lyrics\ndata: []\n\n");
    ASSERT_NE(t.find("event: lyrics"), std::string::npos) << t;
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "HTTP/1.1 200 OK");
    for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                          "Connection: keep-alive\r\n", "Access-Control-Allow-Origin: *\r\n"})
        EXPECT_NE(t.find(h), std::string::npos) << h;
    const std::string body = t.substr(t.find("\r\n\r\n") + 4);
    // rfind with position 0 tests for a prefix: nothing may come before the status event.
    EXPECT_EQ(body.rfind("event: status\ndata: {", 0), 0u) << body;
    EXPECT_LT(body.find("event: status"), body.find("event: lyrics"));

    svc.emitPosition(1234);
    EXPECT_NE(c.readUntil("{\"ms\":1234}").find("event: position\ndata: {\"ms\":1234}\n\n"), std::string::npos);
    // A line starting with a colon is a comment in the event stream format, so browsers ignore it.
    EXPECT_NE(c.readUntil(": heartbeat\n\n").find(": heartbeat\n\n"), std::string::npos);
}

TEST_F(ServerTest, LeavingBrowsersAreDeregistered) {
    {
        RawConn c(port);
        c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        // Once the first events have arrived the subscription exists, so the count below needs no
        // waiting. The closing brace then destroys the connection, which plays the browser
        // leaving.
        c.readUntil("event: lyrics");
        EXPECT_EQ(hub.subscribers(), 1u);
    }
    EXPECT_TRUE(waitFor([&] { return hub.subscribers() == 0; }));
    EXPECT_TRUE(waitFor([&] { return server->connections() == 0; }));
    hub.broadcast("event: x\ndata: 1\n\n");  // touches nobody
}

TEST_F(ServerTest, StalledBrowserNeitherBlocksNorLosesTheOthers) {
    RawConn stalled(port), reader(port);
    stalled.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    reader.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Both streams must be subscribed before publishing starts, or the reader could miss the first
    // events.
    stalled.readUntil("event: lyrics");
    reader.readUntil("event: lyrics");
    // Far more than the socket buffers hold: the stalled browser's queue
    // fills and it misses events; the publisher never waits, and a browser
    // that keeps up gets every event.
    const std::string pad(4000, 'p');
    int sent = 0;
    for (int round = 0; round < 150; ++round) {
        // 16 events a round is as many as a subscriber's queue holds (see the SseHub test below).
        // The reader catches up after each round, so it cannot overflow; the whole run is 2400
        // events, over 9 MB.
        for (int i = 0; i < 16; ++i, ++sent)
            hub.send("position", json::Value::object().set("ms", sent).set("pad", pad));
        // The trailing comma keeps a number from matching a longer one: after the first round it
        // looks for 15, not 150.
        const std::string last = "{\"ms\":" + std::to_string(sent - 1) + ",";
        ASSERT_NE(reader.readUntil(last).find(last), std::string::npos) << round;
        // Keeps the last 64 bytes so that searches don't rescan megabytes. The min stops the
        // unsigned subtraction from wrapping on shorter text.
        reader.text().erase(0, reader.text().size() - std::min<size_t>(reader.text().size(), 64));
    }
    EXPECT_TRUE(waitFor([&] { return server->connections() == 2; }));
    EXPECT_FALSE(stalled.eof());
    EXPECT_EQ(hub.subscribers(), 2u);
}

TEST_F(ServerTest, OpenStreamsCostNoThread) {
    // Warm the pool and the I/O thread first.
    roundTrip(port, "GET", "/status");
    std::vector<std::unique_ptr<RawConn>> streams;
    streams.push_back(std::make_unique<RawConn>(port));
    streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    streams.back()->readUntil("event: lyrics");
    // Measured with one stream already open, so threads started for a first stream are not counted
    // as growth.
    const size_t before = threadCount();
    for (int i = 0; i < 100; ++i) {
        streams.push_back(std::make_unique<RawConn>(port));
        streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& s : streams) ASSERT_NE(s->readUntil("event: lyrics").find("event: lyrics"), std::string::npos);
    EXPECT_EQ(hub.subscribers(), 101u);
    // The pool may still grow to its full size, but a thread per stream would add 100.
    EXPECT_LE(threadCount(), std::max(before, pool.maxWorkers() + 2));
    svc.emitPosition(777);
    for (auto& s : streams) EXPECT_NE(s->readUntil("{\"ms\":777}").find("{\"ms\":777}"), std::string::npos);
}

TEST_F(ServerTest, SilentConnectionsAreClosedAfterTenSeconds) {
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConn>(port));
    // Sending a few bytes must not keep a connection open: the unfinished head is closed like the
    // silent ones.
    idle[0]->send("GET /status HTTP/1.1\r\nHo");  // a head that never ends
    // Others are still served meanwhile.
    EXPECT_EQ(roundTrip(port, "GET", "/status").substr(9, 3), "200");
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& c : idle) {
        c->readAll(20s);
        EXPECT_TRUE(c->eof());
    }
    // The clock starts after the connections were opened and another request was served, so
    // somewhat less than ten seconds remains to be seen; 8 s leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(SseHub, AFullBrowserMissesMessagesAndIsNeverDropped) {
    sseHub hub;
    int wakes = 0;
    auto stalled = hub.subscribe([&] { ++wakes; });
    auto reading = hub.subscribe();
    std::vector<Message> got;
    // 20 messages meet a queue of 16: the stalled subscriber keeps 0 to 15 and loses 16 to 19, so
    // it is the newest that are dropped.
    for (int i = 0; i < 20; ++i) {
        hub.send("position", json::Value::object().set("ms", i));
        for (auto& m : reading->take()) got.push_back(m);
    }
    const auto kept = stalled->take();
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(*kept.front(), "event: position\ndata: {\"ms\":0}\n\n");
    EXPECT_EQ(*kept.back(), "event: position\ndata: {\"ms\":15}\n\n");
    EXPECT_EQ(stalled->dropped(), 4u);
    // The callback runs for queued messages and not for the four dropped ones.
    EXPECT_EQ(wakes, 16);
    EXPECT_EQ(got.size(), 20u);
    // One formatted text shared by every browser.
    hub.broadcast("x");
    // Comparing pointers shows that the text is not copied per subscriber. It also shows that a
    // queue which was full accepts messages again once taken from.
    EXPECT_EQ(stalled->take()[0].get(), reading->take()[0].get());
    hub.unsubscribe(stalled);
    hub.broadcast("y");
    EXPECT_TRUE(stalled->take().empty());
    EXPECT_TRUE(stalled->closed());
    EXPECT_EQ(hub.subscribers(), 1u);
}

} // namespace
} // namespace velmo::web
