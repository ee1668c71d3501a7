// Outgoing method calls on a Bus: replies, error replies, structured
// replies, time-outs, a peer that never answers while the connection goes
// on serving, a connection that dies under a waiting call, and the calls
// that cannot work (before start, on the dispatch thread).
#include "core/error.h"
#include "dbus_fixture.h"
#include "service/dbus/object.h"

#include <atomic>
#include <future>
#include <thread>

using namespace velmo;
using namespace velmo::dbus;
using namespace std::chrono_literals;
using velmo::testing::LogCapture;
using velmo::testing::TestClient;

namespace {

constexpr const char* kPeer = "org.example.peer";
constexpr const char* kPath = "/org/example/Peer";
constexpr const char* kIface = "org.example.Peer";

// Each method row gives the name, the input arguments and the output arguments; the two empty
// lists after the methods leave the interface without signals or properties.
ObjectDef peerDef() {
    return {kPath,
            {{kIface,
              {{"Echo", {{"text", "s"}}, {{"text", "s"}}},
               {"Fail", {}, {}},
               {"Pair", {}, {{"n", "q"}, {"v", "v"}}},
               {"Hold", {}, {}},
               {"CallBack", {}, {}}},
              {},
              {}}}};
}

// A method that keeps its caller waiting until the test lets it go.
class Latch {
public:
    // The predicate is checked under the mutex, so a release that came first is not missed and the
    // wait returns at once. The 60 s bound keeps a failed test from blocking the handler for good.
    void hold() {
        std::unique_lock<std::mutex> g(mu_);
        ++held_;
        cv_.wait_for(g, 60s, [this] { return released_; });
    }
    bool held() {
        std::lock_guard<std::mutex> g(mu_);
        // held_ only counts up, so this stays true after the first hold even once the latch has
        // been released.
        return held_ > 0;
    }
    void release() {
        std::lock_guard<std::mutex> g(mu_);
        // The flag is never cleared: after one release, waiting holds return and later ones no
        // longer block.
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0;
    bool released_ = false;
};

// A service on its own connection, as BlueZ would be to the daemon.
struct Peer {
    // The order matters: methods are implemented before publish, which closes the table to further
    // implementations, and the name is requested before start. A caller that gets an answer under
    // kPeer therefore finds a complete object.
    explicit Peer(std::unique_ptr<Bus> b) : bus(std::move(b)), object(*bus, peerDef()) {
        object.implement(kIface, "Echo", [](const Args& a) { return Reply{{a.str(0)}}; });
        object.implement(kIface, "Fail", [](const Args&) -> Reply { throw Error("refused here"); });
        object.implement(kIface, "Pair", [](const Args&) {
            return Reply{{uint16_t{127}, Value::variant(Value("x"))}};
        });
        // The handler blocks inside the latch while the peer still answers other calls such as
        // Echo, which WaitingCallHoldsNothingElseUp relies on.
        object.implement(kIface, "Hold", [this](const Args&) {
            latch.hold();
            return Reply{};
        });
        // Answered on the dispatch thread, calling out from there.
        object.implementInline(kIface, "CallBack", [this](const Args&) {
            bus->call(kPeer, kPath, kIface, "Echo", {"x"}, 1s);
            return Reply{};
        });
        object.publish();
        // Any result other than 1 is taken as failure, so the tests never talk to someone else's
        // object under this name.
        if (bus->requestName(kPeer, 4) != 1) throw Error("peer name taken");
        bus->start();
    }
    // A destructor body runs before the members are destroyed, so blocked Hold handlers are let go
    // before object's own destructor starts.
    ~Peer() { latch.release(); }  // before the object waits for its calls

    // Declaration order carries the lifetimes. object is built from *bus, so bus must come first,
    // and destruction runs backwards: object, bus, then the latch that the handlers reach through
    // this.
    Latch latch;
    std::unique_ptr<Bus> bus;
    Object object;
};

class BusCall : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer's constructor returns only once it owns its name and its bus is started, so the
        // first call from the other connection has someone to reach.
        peer = std::make_unique<Peer>(std::make_unique<Bus>(Bus::Kind::Session));
        bus = std::make_unique<Bus>(Bus::Kind::Session);
        bus->start();
    }

    LogCapture log;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Bus> bus;
};

} // namespace
TEST_F(BusCall, RepliesErrorsAndReaders) {
    EXPECT_EQ(bus->call(kPeer, kPath, kIface, "Echo", {"héllo \"x\""}, 5s), std::vector<Value>{Value("héllo \"x\"")});
    // The second output is declared as a variant, so the expected value must be wrapped too; a
    // bare Value("x") stands for a plain string.
    EXPECT_EQ(bus->call(kPeer, kPath, kIface, "Pair", {}, 5s),
              (std::vector<Value>{Value(uint16_t{127}), Value::variant(Value("x"))}));
    // The bus daemon itself answers too.
    EXPECT_EQ(
        bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", {kPeer}, 5s),
        std::vector<Value>{Value(true)});

    // errorName is compared exactly, while messagePart only has to occur somewhere in the text. An
    // empty part matches any text, because std::string::find reports it at position 0.
    struct Case {
        const char* name;
        std::string dest, path, member;
        std::vector<Value> args;
        const char* errorName;
        std::string messagePart;
    };
    // The first row pins the shape of the message: destination, path, interface and member, then
    // the peer's own text. The second sends an int32 where the table declares a string.
    const std::vector<Case> cases = {
        {"method error",
         kPeer,
         kPath,
         "Fail",
         {},
         "org.freedesktop.DBus.Error.Failed",
         std::string(kPeer) + " /org/example/Peer org.example.Peer.Fail: refused here"},
        {"wrong arguments", kPeer, kPath, "Echo", {int32_t{3}}, "org.freedesktop.DBus.Error.InvalidArgs", "Echo: "},
        {"unknown object", kPeer, "/nowhere", "Echo", {"x"}, "org.freedesktop.DBus.Error.UnknownObject", ""},
        {"nobody owns the name",
         "org.example.nobody",
         kPath,
         "Echo",
         {"x"},
         "org.freedesktop.DBus.Error.ServiceUnknown",
         "org.example.nobody"},
    };
    for (const auto& c : cases) {
        try {
            bus->call(c.dest, c.path, kIface, c.member, c.args, 5s);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CallError& e) {
            // Only CallError is caught, so any other exception leaves the loop and fails the whole
            // test.
            EXPECT_EQ(e.name(), c.errorName) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << c.name << ": " << e.what();
        }
    }

    // A reader sees the raw reply; what it throws reaches the caller with
    // the call named.
    std::string seen;
    bus->call(kPeer, kPath, kIface, "Echo", {"raw"}, 5s, [&](sd_bus_message* m) {
        const char* s = nullptr;
        ASSERT_GT(sd_bus_message_read(m, "s", &s), 0);
        // The string points into the message, which belongs to the call, so it is copied before
        // the reader returns. The ASSERT above it leaves only the lambda, and seen then stays
        // empty and fails the check after the call.
        seen = s;
    });
    EXPECT_EQ(seen, "raw");
    try {
        // CallError is caught first, so the Error branch below sees only errors that did not come
        // as an error reply from the peer.
        bus->call(kPeer, kPath, kIface, "Echo", {"raw"}, 5s, [](sd_bus_message*) { throw Error("bad shape"); });
        ADD_FAILURE() << "reader error lost";
    } catch (const CallError&) {
        ADD_FAILURE() << "a reader's error is not an error reply";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "org.example.peer /org/example/Peer org.example.Peer.Echo: reply: bad shape");
    }
    // A string that is not UTF-8 goes out repaired, like every other.
    EXPECT_EQ(bus->call(kPeer, kPath, kIface, "Echo", {std::string("a\xff")}, 5s),
              std::vector<Value>{Value("a\xEF\xBF\xBD")});
}

// Eight threads make 40 calls each, 320 in all, over one connection. Every text is unique, such as
// "3/17" for thread 3 and round 17, so a reply handed to the wrong caller shows as a mismatch.
TEST_F(BusCall, ManyCallersAtOnceEachGetTheirOwnReply) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; bus and wrong
        // are taken by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                try {
                    if (bus->call(kPeer, kPath, kIface, "Echo", {text}, 10s) != std::vector<Value>{Value(text)})
                        ++wrong;
                } catch (const std::exception&) {
                    // A failed call is counted instead of thrown on, since an exception leaving a
                    // thread function would end the whole process.
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BusCall, WaitingCallHoldsNothingElseUp) {
    // Set on both ways out of the held call, so a false value later proves that this call is still
    // waiting. It is declared before the future because the future's destructor waits for the task
    // that writes it.
    std::atomic<bool> heldDone{false};
    auto held = std::async(std::launch::async, [&]() -> std::string {
        try {
            bus->call(kPeer, kPath, kIface, "Hold", {}, 60s);
            heldDone = true;
            return "ok";
        } catch (const std::exception& e) {
            heldDone = true;
            return e.what();
        }
    });
    // Without this wait the calls below could finish before the first one has even reached the
    // peer, and nothing would overlap.
    ASSERT_TRUE(velmo::testing::eventually([&] { return peer->latch.held(); }));
    // The same connection goes on: another call, a signal, and a call that
    // times out, all while the first one waits.
    EXPECT_EQ(bus->call(kPeer, kPath, kIface, "Echo", {"meanwhile"}, 10s), std::vector<Value>{Value("meanwhile")});
    EXPECT_TRUE(bus->emitSignal(kPath, kIface, "Ping", {}));
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // This enters a second Hold handler on the peer while the first is still blocked. The
        // caller gives up after 500 ms, and the elapsed time is checked so that an early failure
        // does not pass as a time-out.
        bus->call(kPeer, kPath, kIface, "Hold", {}, 500ms);
        ADD_FAILURE() << "no time-out";
    } catch (const CallError& e) {
        EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.NoReply");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    }
    EXPECT_FALSE(heldDone.load());
    // One release wakes both handlers. The caller of the second has already gone, and the first
    // must still get its own reply.
    peer->latch.release();
    EXPECT_EQ(held.get(), "ok");
}

TEST_F(BusCall, CallsThatCannotWorkFailAtOnce) {
    Bus idle(Bus::Kind::Session);  // never started: nobody would take the reply in
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // The call may take 20 s but has to fail in less than 10 s, which shows that the error
        // comes from the state of the connection and not from an expired time-out.
        idle.call(kPeer, kPath, kIface, "Echo", {"x"}, 20s);
        ADD_FAILURE() << "call before start";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "org.example.peer /org/example/Peer org.example.Peer.Echo: connection not dispatching yet");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // On the dispatch thread it would wait for itself.
    TestClient client;
    // The refusal is thrown inside the peer's CallBack handler and comes back to this client as an
    // error reply, so its text is looked for in errorMessage.
    auto r = client.call(kPeer, kPath, kIface, "CallBack");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errorMessage.find("called on the dispatch thread"), std::string::npos) << r.errorMessage;
    // Arguments that cannot be sent.
    try {
        // An empty Value has no type to send. The error must name the argument by its index,
        // counted from 0, and must not look like a reply from the peer.
        bus->call(kPeer, kPath, kIface, "Echo", {Value()}, 5s);
        ADD_FAILURE() << "empty value sent";
    } catch (const CallError&) {
        ADD_FAILURE() << "not an error reply";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("org.example.peer /org/example/Peer org.example.Peer.Echo: argument 0"),
                  std::string::npos)
            << e.what();
    }
}

// The test runs its own daemon and addresses it directly, so stopping it leaves the session bus of
// the other tests alone.
TEST(BusCallDeath, ConnectionLostUnderAWaitingCall) {
    LogCapture log;
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velmo-call-test.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const pid_t daemon = velmo::testing::startDbusDaemon(dir + "/bus");
    ASSERT_GT(daemon, 0);
    const std::string address = "unix:path=" + dir + "/bus";
    {
        // The scope ends both connections before the directory holding the socket is removed.
        Peer p(std::make_unique<Bus>(address));
        Bus bus(address);
        bus.start();
        auto waiting = std::async(std::launch::async, [&]() -> std::string {
            try {
                bus.call(kPeer, kPath, kIface, "Hold", {}, 120s);
                return "ok";
            } catch (const CallError& e) {
                return e.name();
            } catch (const std::exception& e) {
                // The prefix keeps failures of other kinds apart from a CallError, whose bare name
                // is compared below.
                return std::string("other: ") + e.what();
            }
        });
        ASSERT_TRUE(velmo::testing::eventually([&] { return p.latch.held(); }));
        velmo::testing::stopDbusDaemon(daemon);
        // Answered by sd-bus as the connection closes, not at the time-out.
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), "org.freedesktop.DBus.Error.NoReply");
        // Both connections in this process lose the daemon and either may write this line, so the
        // state of bus is polled separately afterwards.
        EXPECT_TRUE(LogCapture::waitFor("dbus: connection lost: "));
        ASSERT_TRUE(velmo::testing::eventually([&] { return !bus.connected(); }));
        try {
            bus.call(kPeer, kPath, kIface, "Echo", {"x"}, 5s);
            ADD_FAILURE() << "call on a dead connection";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "org.example.peer /org/example/Peer org.example.Peer.Echo: connection lost");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(ObjectInterfaces, ManagedObjectsReplyReadsPathsAndInterfacesWhateverThePropertyTypes) {
    sd_bus* raw = nullptr;
    // The connection is needed only to create messages; neither message is sent.
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(raw, &m, "/", "org.example.X", "Objects"), 0);
    const uint8_t bytes[] = {1, 2, 3};
    // a{oa{sa{sv}}} with properties of types the value reader does not carry.
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "oa{sa{sv}}"), 0);
    ASSERT_GE(sd_bus_message_append(m, "o", "/org/bluez/hci0/dev_00_11_22_33_44_55"), 0);
    // The counts inside the argument list drive the format: 2 interfaces, then 2 properties for
    // Device1 (a string and a uint32) and 0 for MediaControl1, which must still be listed.
    ASSERT_GE(sd_bus_message_append(m, "a{sa{sv}}", 2, "org.bluez.Device1", 2, "Name", "s", "Car", "Class", "u", 7u,
                                    "org.bluez.MediaControl1", 0),
              0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "oa{sa{sv}}"), 0);
    ASSERT_GE(sd_bus_message_append(m, "o", "/org/bluez/hci0/dev_00_11_22_33_44_55/fd0"), 0);
    // The second object is opened level by level because its byte array is added with
    // append_array, inside a variant of type "ay".
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sa{sv}}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "sa{sv}"), 0);
    ASSERT_GE(sd_bus_message_append(m, "s", "org.bluez.MediaTransport1"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(m, "s", "Configuration"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'v', "ay"), 0);
    ASSERT_GE(sd_bus_message_append_array(m, 'y', bytes, sizeof bytes), 0);
    // Seven closes match the seven levels still open, from the inside out: variant, property
    // entry, property map, interface entry, interface map, object entry and the outer array.
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    // A message can be read only once it is sealed, and the rewind puts the read position back at
    // the very start.
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(m, 1), 0);
    const auto objects = readObjectInterfaces(m);
    // Only paths and interface names are expected, with the interfaces in message order; property
    // names and values are skipped.
    const std::map<std::string, std::vector<std::string>> want = {
        {"/org/bluez/hci0/dev_00_11_22_33_44_55", {"org.bluez.Device1", "org.bluez.MediaControl1"}},
        {"/org/bluez/hci0/dev_00_11_22_33_44_55/fd0", {"org.bluez.MediaTransport1"}},
    };
    EXPECT_EQ(objects, want);

    // Another shape is an error, not a guess.
    ASSERT_GE(sd_bus_message_rewind(m, 1), 0);
    sd_bus_message* other = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(raw, &other, "/", "org.example.X", "Other"), 0);
    // An array of strings is a valid message of the wrong shape, so the refusal must come from the
    // reader's own type check.
    ASSERT_GE(sd_bus_message_append(other, "as", 1, "x"), 0);
    ASSERT_GE(sd_bus_message_seal(other, 2, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(other, 1), 0);
    EXPECT_THROW(readObjectInterfaces(other), Error);
    sd_bus_message_unref(other);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(raw);
}
