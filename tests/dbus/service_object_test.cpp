// The daemon's object on a private session bus, called the way the front end
// calls it.
#include "core/error.h"
#include "core/settings.h"
#include "dbus_fixture.h"
#include "service/dbus/service_object.h"
#include "service/service.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace velmo;
using namespace velmo::dbus;
using velmo::testing::CallResult;
using velmo::testing::LogCapture;
using velmo::testing::TestClient;

namespace {

// The tests compare these names with the error reply exactly, so a call refused for the wrong
// reason fails even when its message fits.
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
// U+FFFD as UTF-8. One of these is expected for each invalid byte, so "caf\xe9" comes back as
// "caf" plus these three bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Member order matters here. The log capture is built before anything that may log, settings
// outlives svc, which holds a pointer to it, and obj goes away before the service it was started
// on. Locals of a test body die before obj, so a handler that captures them must be finished when
// the body returns.
class VelmoObject : public ::testing::Test {
protected:
    VelmoObject() : settings(defaultSettings()), svc(&settings) {}

    // An error reply comes back as a result with ok unset and does not fail the test by itself, so
    // callers check ok before they read out.
    CallResult call(const std::string& member, const std::vector<Value>& args = {},
                    const std::string& iface = kInterface) {
        return client.call(kBusName, kObjectPath, iface, member, args);
    }

    LogCapture log;
    Settings settings;
    service::dbusService svc;
    // Empty until the test calls startDbus, which leaves room to register handlers before start().
    std::unique_ptr<ServiceObject> obj;
    TestClient client;
};

TEST_F(VelmoObject, IntrospectionIsPinned) {
    // The expected text lies next to this source, so the path in __FILE__ must still exist when
    // the test runs. The check for an empty string keeps a lost file from looking like a mere
    // mismatch.
    const std::string golden = readFile(std::filesystem::path(__FILE__).parent_path() / "velmo_introspect.xml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(introspectionXML(), golden);

    obj = startDbus(svc);
    obj->start();
    // The text must be the same whether the call names the interface or passes an empty one.
    for (const std::string& iface : {std::string(kIntrospectable), std::string()}) {
        CallResult r = call("Introspect", {}, iface);
        ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0].str(), golden) << "interface \"" << iface << "\"";
    }
}

TEST_F(VelmoObject, StartUpLogsAndReadyMethodsAnswer) {
    obj = startDbus(svc);
    // Checked before start(), so startDbus itself must have logged both. A count of 1 fails on a
    // repeated line as well as on a missing one.
    EXPECT_EQ(LogCapture::count("dbus: system bus unavailable: "), 1u);
    EXPECT_EQ(LogCapture::count("dbus: zq.orvane.velmo"), 1u);
    obj->start();
    // The match has to be in place before RequestState is called, or the signals it sets off could
    // go by unseen.
    client.subscribe("type='signal',interface='zq.orvane.velmo'");

    // No handler is registered in this test, so IsReady has to answer from what startDbus set up.
    for (const std::string& iface : {std::string(kInterface), std::string()}) {
        CallResult r = call("IsReady", {}, iface);
        ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
        EXPECT_EQ(r.out, std::vector<Value>{Value(true)});
    }

    CallResult r = call("RequestState");
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    EXPECT_TRUE(r.out.empty());
    // The reply is empty and the state travels as signals, which may come in after it, hence the
    // wait. It is an ASSERT because the lines below index the first two signals, whose order is
    // part of the check.
    ASSERT_TRUE(client.waitFor([&] { return client.signals.size() >= 2; }));
    EXPECT_EQ(client.signals[0].member, "eqSpec");
    EXPECT_EQ(client.signals[0].path, kObjectPath);
    EXPECT_EQ(signatureOf(client.signals[0].args), "s");
    EXPECT_EQ(client.signals[1].member, "capabilities");
    EXPECT_EQ(signatureOf(client.signals[1].args), "bbbbb");
}

TEST_F(VelmoObject, RefusedCallsGetTheirErrors) {
    obj = startDbus(svc);
    // Does nothing, so the InvalidArgs errors expected for Seek and SetBtVolume can only come from
    // the signature check in front of the handler.
    auto none = [](const Args&) { return Reply{}; };
    obj->implement("Seek", none);
    obj->implement("SetBtVolume", none);
    obj->implement("SetRepeat", [](const Args& a) -> Reply {
        throw MethodError("invalid repeat mode " + a.str(0));
    });
    // An exception that is not a MethodError also ends as Failed with its own text, but the byte
    // \xe9 is not valid UTF-8 and must be replaced on the way out.
    obj->implement("GetEQ", [](const Args&) -> Reply { throw std::runtime_error("bad \xe9 byte"); });
    // The declared result is a double. A handler that returns a string must give the caller an
    // error, not a value of the wrong type.
    obj->implement("GetVolume", [](const Args&) { return Reply{{std::string("not a double")}}; });
    obj->start();

    struct Case {
        std::string member;
        std::vector<Value> args;
        std::string iface;
        std::string error;
        std::string message;  // contained in the error message
    };
    // Types are compared, not values: the int32 3 given to SetBtVolume would fit a "q" (uint16)
    // and is still refused. A missing argument shows up as the empty signature.
    const std::vector<Case> cases = {
        {"Seek", {Value("12")}, kInterface, kInvalidArgs,
         "Invalid arguments for Seek: expected signature \"i\", got \"s\""},
        {"Seek", {}, kInterface, kInvalidArgs, "expected signature \"i\", got \"\""},
        {"Seek", {Value(int32_t{1}), Value(int32_t{2})}, kInterface, kInvalidArgs, "got \"ii\""},
        {"SetBtVolume", {Value(int32_t{3})}, kInterface, kInvalidArgs, "expected signature \"q\", got \"i\""},
        // Listed in the introspection data, never implemented.
        {"SetVolumeBoost", {Value(1.5)}, kInterface, kUnknownMethod, "SetVolumeBoost"},
        {"SetVolumeBoost", {Value(1.5)}, "", kUnknownMethod, "SetVolumeBoost"},
        // Declared, not implemented by this test.
        {"GetBtInfo", {}, kInterface, kUnknownMethod, "GetBtInfo"},
        {"NoSuchMethod", {}, kInterface, kUnknownMethod, "NoSuchMethod"},
        // The object publishes no properties.
        {"Get", {Value(kInterface), Value("x")}, kProperties, kUnknownInterface, kProperties},
        {"GetAll", {Value(kInterface)}, kProperties, kUnknownInterface, kProperties},
        {"Ping", {}, "zq.orvane.other", kUnknownInterface, "zq.orvane.other"},
        {"SetRepeat", {Value("sideways")}, kInterface, kFailed, "invalid repeat mode sideways"},
        {"GetEQ", {}, kInterface, kFailed, "bad " + kReplacement + " byte"},
        {"GetVolume", {}, kInterface, kFailed, "GetVolume answered \"s\" instead of \"d\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iface + "." + c.member + " (" + signatureOf(c.args) + ")");
        CallResult r = call(c.member, c.args, c.iface);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errorName, c.error);
        EXPECT_NE(r.errorMessage.find(c.message), std::string::npos) << r.errorMessage;
    }
    // The object still answers after all that.
    EXPECT_TRUE(call("IsReady").ok);
}

TEST_F(VelmoObject, CallBeforeStartIsAnsweredAfterStart) {
    obj = startDbus(svc);
    // A name the object does not declare is refused at registration, whereas GetVolume below is
    // accepted.
    EXPECT_THROW(obj->implement("NoSuchMethod", [](const Args&) { return Reply{}; }), Error);

    const size_t id = client.callAsync(kBusName, kObjectPath, kInterface, "GetVolume");
    // Sends the queued call on its way ahead of the Ping, whose answer then proves that the daemon
    // has handled both.
    client.flush();
    // The daemon answers this only after routing the call sent before it.
    ASSERT_TRUE(client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping").ok);
    // Takes in what has arrived, so that a reply sent too early would show up in asyncResult.
    client.pump();
    EXPECT_FALSE(client.asyncResult(id).has_value()) << "answered before start()";

    // Implemented after the call arrived: it still gets this method's answer.
    obj->implement("GetVolume", [](const Args&) { return Reply{{0.25}}; });
    EXPECT_FALSE(obj->started());
    obj->start();
    EXPECT_TRUE(obj->started());
    ASSERT_TRUE(client.waitFor([&] { return client.asyncResult(id).has_value(); }));
    const CallResult& r = *client.asyncResult(id);
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    EXPECT_EQ(r.out, std::vector<Value>{Value(0.25)});

    // The table is fixed once calls run.
    EXPECT_THROW(obj->implement("Next", [](const Args&) { return Reply{}; }), Error);
    // The refused registration left nothing behind: Next still has no handler.
    EXPECT_EQ(call("Next").errorName, kUnknownMethod);
}

TEST_F(VelmoObject, SecondInstanceCannotClaimTheName) {
    obj = startDbus(svc);
    // Declared before the object later started on it, so that it is destroyed after that object.
    service::dbusService other(&settings);
    try {
        auto second = startDbus(other);
        FAIL() << "a second instance claimed the name";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot claim dbus name zq.orvane.velmo (already running?)");
    }
    // Closing the first instance frees the name at once.
    obj.reset();
    std::unique_ptr<ServiceObject> again;
    // This is the same service whose start failed above, so a failed startDbus must leave it fit
    // for another try.
    EXPECT_NO_THROW(again = startDbus(other));
}

// A flood of calls waits for the bounded pool: all are answered, no more than
// the bound run at once, and no thread is made per call.
TEST_F(VelmoObject, AThousandConcurrentCallsRunOnABoundedPool) {
    constexpr size_t kCalls = 1000;
    obj = startDbus(svc);
    std::mutex mu;
    std::condition_variable cv;
    bool gateOpen = false;
    // All guarded by mu. running also counts handlers parked in wait_for, because the wait gives
    // up mu while the handler is still inside.
    size_t running = 0, maxRunning = 0, maxThreads = 0;
    obj->implement("GetVolume", [&](const Args&) {
        std::unique_lock<std::mutex> lock(mu);
        ++running;
        maxRunning = std::max(maxRunning, running);
        maxThreads = std::max(maxThreads, velmo::testing::threadCount());
        // Holds the first calls until the whole pool is busy at once; a pool
        // that never fills opens the gate after the bound and fails below.
        if (running >= Bus::kCallWorkers) gateOpen = true;
        cv.notify_all();
        // A timeout opens the gate for everyone. Otherwise a pool with one worker would spend 10
        // seconds on each of the 1000 calls, far beyond the 120 seconds allowed below.
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return gateOpen; })) gateOpen = true;
        --running;
        return Reply{{0.5}};
    });
    obj->start();
    // Taken after start(), so threads already made by then belong to the baseline and only workers
    // added later use up the allowance.
    const size_t before = velmo::testing::threadCount();

    for (size_t i = 0; i < kCalls; ++i) client.callAsync(kBusName, kObjectPath, kInterface, "GetVolume");
    ASSERT_TRUE(client.waitFor([&] { return client.asyncDone() == kCalls; }, std::chrono::seconds(120)))
        << client.asyncDone() << " of " << kCalls << " answered";
    // Relies on callAsync numbering its calls from 0 on a fresh client, so no other asynchronous
    // call may come before the flood.
    for (size_t i = 0; i < kCalls; ++i) {
        const CallResult& r = *client.asyncResult(i);
        ASSERT_TRUE(r.ok) << i << ": " << r.errorName << ": " << r.errorMessage;
        ASSERT_EQ(r.out, std::vector<Value>{Value(0.5)});
    }
    std::lock_guard<std::mutex> g(mu);
    // Equality checks both sides: a smaller value means the pool never filled, a larger one that
    // the bound was broken.
    EXPECT_EQ(maxRunning, Bus::kCallWorkers);
    EXPECT_LE(maxThreads, before + Bus::kCallWorkers);
    EXPECT_LE(velmo::testing::threadCount(), before + Bus::kCallWorkers);
}

TEST_F(VelmoObject, AfterSentRunsOnceTheCallerHasTheReply) {
    obj = startDbus(svc);
    std::mutex mu;
    std::condition_variable cv;
    bool replied = false, afterRan = false, sawReply = false;
    obj->implement("Shutdown", [&](const Args&) {
        Reply r;
        // Runs after the handler has returned, so it may refer to the test's locals but not to the
        // handler's own, such as r.
        r.afterSent = [&] {
            // Were this run before the reply went out, the caller would wait
            // here with us and the flag would still be unset.
            std::unique_lock<std::mutex> lock(mu);
            sawReply = cv.wait_for(lock, std::chrono::seconds(10), [&] { return replied; });
            afterRan = true;
            cv.notify_all();
        };
        return r;
    });
    obj->start();

    CallResult r = call("Shutdown");
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    std::unique_lock<std::mutex> lock(mu);
    replied = true;
    cv.notify_all();
    // Longer than the 10 seconds inside afterSent, so a callback that times out still finishes and
    // the test reports sawReply as false.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return afterRan; }));
    EXPECT_TRUE(sawReply);
    // mu is released first, so that flush() cannot get stuck behind work that needs it.
    lock.unlock();
    obj->flush();
}

// Tags in other encodings reach every text the process sends.
TEST_F(VelmoObject, TextsLeaveAsValidUTF8) {
    obj = startDbus(svc);
    obj->implement("GetLocalURL", [](const Args&) { return Reply{{std::string("http://caf\xe9/")}}; });
    obj->start();
    client.subscribe("type='signal',interface='zq.orvane.velmo',member='trackInfo'");

    // \xe9 would open a three-byte sequence in UTF-8, yet only that byte may be replaced: the
    // space after it has to survive, and \xff gets a replacement of its own.
    svc.emitTrackInfo("caf\xe9 \xff!", "Bj\xf6rk", "ok", "", "flac", 44100, 16, 1000, -14.0);
    ASSERT_TRUE(client.waitFor([&] { return !client.signals.empty(); }));
    const auto& args = client.signals[0].args;
    ASSERT_EQ(signatureOf(args), "sssssiiid") << client.signals[0].readError;
    EXPECT_EQ(args[0].str(), "caf" + kReplacement + " " + kReplacement + "!");
    EXPECT_EQ(args[1].str(), "Bj" + kReplacement + "rk");
    EXPECT_EQ(args[2].str(), "ok");

    CallResult r = call("GetLocalURL");
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    EXPECT_EQ(r.out, std::vector<Value>{Value("http://caf" + kReplacement + "/")});
    EXPECT_EQ(LogCapture::count("dbus: signal"), 0u);
}

} // namespace
