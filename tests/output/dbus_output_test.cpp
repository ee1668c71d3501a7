// The methods on the daemon's object, called over a private session bus the
// way the front end calls them, with BlueZ's stand-in on the private system
// bus the daemon connects to.
#include "app/dbus_methods.h"
#include "app/system_bus_client.h"
#include "output_fixture.h"

using namespace velmo;
using namespace std::chrono_literals;
using dbus::Value;
using velmo::testing::BluezStandin;
using velmo::testing::CallResult;
using velmo::testing::LogCapture;
using velmo::testing::PactlStandin;
using velmo::testing::TempHome;
using velmo::testing::TestClient;

namespace {

constexpr const char* kMac = "00:11:22:33:44:55";
const std::string kShortA2dp = "1\tbluez_sink.00_11_22_33_44_55.a2dp_sink\tmodule-bluez5-device.c\ts16le 2ch 44100Hz\t"
                               "RUNNING\n";

// Building the fixture does not yet put the object on the bus. A test first arranges pactl, BlueZ
// and the environment, and then calls start().
class OutputMethods : public ::testing::Test {
protected:
    // cmds is declared after svc, but the body runs once all members exist, so its address can be
    // handed over here.
    OutputMethods() : settings(defaultSettings()), svc(&settings), ctl(svc, pool) { svc.QueueCmdCh = &cmds; }

    // The methods are registered before the object starts, so that no call can reach it while some
    // of them are still absent.
    void start() {
        obj = dbus::startDbus(svc);
        app::registerDbusMethods(*obj, ctl);
        obj->start();
    }
    CallResult call(const std::string& member, const std::vector<Value>& args = {}) {
        return client.call(dbus::kBusName, dbus::kObjectPath, dbus::kInterface, member, args);
    }
    // For methods that return one string. A failed call or another number of results gives
    // "(failed)", which no expected text equals, so the caller's comparison fails as well.
    std::string text(const std::string& member) {
        CallResult r = call(member);
        EXPECT_TRUE(r.ok) << member << ": " << r.errorName << ": " << r.errorMessage;
        return r.ok && r.out.size() == 1 ? r.out[0].str() : std::string("(failed)");
    }
    // For methods without a result: the reply has to be a success and also empty.
    void succeeds(const std::string& member, const std::vector<Value>& args = {}) {
        CallResult r = call(member, args);
        EXPECT_TRUE(r.ok) << member << ": " << r.errorName << ": " << r.errorMessage;
        EXPECT_TRUE(r.out.empty()) << member;
    }

    LogCapture log;
    TempHome home;
    PactlStandin pactl;
    Settings settings;
    service::dbusService svc;
    JobPool pool{"test", 1};
    control::Control ctl;
    Chan<QueueCmd> cmds{8};
    TestClient client;
    // Declared last and so destroyed first, while ctl, svc and cmds, which its methods work with,
    // still exist.
    std::unique_ptr<dbus::ServiceObject> obj;  // first to go
};

} // namespace

TEST_F(OutputMethods, BluetoothThroughTheSystemBus) {
    pactl.listings(kShortA2dp, "");
    BluezStandin bluez({"--device", kMac, "--name", "Car Kit", "--volume", "64"});
    start();
    ASSERT_NE(obj->system(), nullptr);
    EXPECT_EQ(text("GetOutputInfo"), R"({"name":"Car Kit","type":"bt"})");
    EXPECT_EQ(text("GetBtInfo"), R"({"absVol":true,"name":"Car Kit","volume":64})");
    succeeds("SetBtVolume", {uint16_t{100}});
    succeeds("SetBtVolume", {uint16_t{200}});  // refused by BlueZ, still a success
    // Still 100: the refused 200 has changed nothing.
    EXPECT_EQ(text("GetBtInfo"), R"({"absVol":true,"name":"Car Kit","volume":100})");
    EXPECT_EQ(bluez.count("Properties.Set org.bluez.MediaTransport1 Volume q:200"), 1u);
    succeeds("BtVolumeUp");
    succeeds("BtVolumeDown");
    EXPECT_EQ(bluez.count("org.bluez.MediaControl1.VolumeUp"), 1u);
    EXPECT_EQ(bluez.count("org.bluez.MediaControl1.VolumeDown"), 1u);
    // The declared type only.
    EXPECT_EQ(call("SetBtVolume", {int32_t{5}}).errorName, "org.freedesktop.DBus.Error.InvalidArgs");

    // Without a Bluetooth output.
    pactl.listings("0\tsink.primary_output\tm\ts16le 2ch 48000Hz\tIDLE\n", "Sink #0\n\tName: sink.primary_output\n"
                                                                          "\tActive Port: output-wired_headset\n");
    // The type now comes from the sink's active port, where the wired headset port counts as
    // headphone. No device name is known for it, so the name is empty.
    EXPECT_EQ(text("GetOutputInfo"), R"({"name":"","type":"headphone"})");
    EXPECT_EQ(text("GetBtInfo"), "{}");
}

TEST_F(OutputMethods, HungBluezHoldsUpNoOtherMethod) {
    pactl.listings(kShortA2dp, "");
    BluezStandin bluez({"--device", kMac, "--name", "Car Kit", "--stall", "VolumeDown"});
    start();
    // Sent without waiting for the reply, since this client has to make further calls while the
    // method hangs.
    const size_t pending = client.callAsync(dbus::kBusName, dbus::kObjectPath, dbus::kInterface, "BtVolumeDown");
    client.flush();
    // Waits until BlueZ has received the call. Before that, the other methods could answer early
    // and prove nothing about a hang.
    ASSERT_TRUE(velmo::testing::eventually([&] { return bluez.count("MediaControl1.VolumeDown") == 1; }));
    // Meanwhile the other methods answer, on the session bus and the
    // system bus alike (the call waits outside the connection's lock).
    EXPECT_EQ(text("GetStatus").substr(0, 15), R"({"enrichPhase":)");
    EXPECT_EQ(text("GetSonridTracks"), "[]");
    // Still no reply, so the two answers above really came while BtVolumeDown was waiting.
    EXPECT_EQ(client.asyncDone(), 0u);
    // BlueZ never answers: the method gives up at the time-out and succeeds.
    ASSERT_TRUE(client.waitFor([&] { return client.asyncDone() == 1; }, app::kSystemBusTimeout + 20s));
    EXPECT_TRUE(client.asyncResult(pending)->ok) << client.asyncResult(pending)->errorMessage;
}

TEST_F(OutputMethods, StatusAndDownloads) {
    start();
    EXPECT_EQ(text("GetStatus"),
              R"({"enrichPhase":"","enrichQueued":0,"errors":[],"scanActive":0,"scanCurrent":"","scanPending":0,)"
              R"("scannedTracks":0,"totalTracks":0})");
    EXPECT_EQ(text("GetSonridTracks"), "[]");
    const std::string path = home.home + "/Music/tarnel/track_1_x.opus";
    succeeds("AddSonridTrack", {path, "T", "A", "", int32_t{3}, int32_t{0}});
    // Adding a track also queues a command with its path as payload, and it leaves autoplay
    // allowed.
    auto c = cmds.tryRecv();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Payload, QueuePayload(path));
    EXPECT_FALSE(c->NoAutoplay);
    // The closing brace is part of the search, so a count such as 10 would not match.
    EXPECT_NE(text("GetStatus").find(R"("totalTracks":1})"), std::string::npos);
}

TEST_F(OutputMethods, NoSystemBus) {
    pactl.listings(kShortA2dp, "");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned. The
    // false address is in force just during start(), where the system bus is connected, and is
    // then put back for the tests that follow.
    const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.root + "/no-bus").c_str(), 1);
    start();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(obj->system(), nullptr);
    // The missing bus is logged once and start() still succeeds.
    EXPECT_EQ(LogCapture::count("dbus: system bus unavailable: "), 1u);
    EXPECT_EQ(text("GetBtInfo"), R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})");
    EXPECT_EQ(text("GetOutputInfo"), R"({"name":"00:11:22:33:44:55","type":"bt"})");
    // The two info reads above have used pactl. Their calls are dropped, so that the check below
    // covers the setters alone.
    pactl.clearCalls();
    succeeds("SetBtVolume", {uint16_t{10}});
    succeeds("BtVolumeUp");
    succeeds("BtVolumeDown");
    EXPECT_TRUE(pactl.calls().empty()) << "nothing to do without a bus";
}
