// The Bluetooth output against a BlueZ stand-in on a private system bus,
// reached through the daemon's own bus connection, with the pactl stand-in
// listing an A2DP sink.
#include "app/system_bus_client.h"
#include "control/bluetooth.h"
#include "control/output.h"
#include "output_fixture.h"

using namespace velmo;
using namespace velmo::control;
using namespace std::chrono_literals;
using velmo::testing::BluezStandin;
using velmo::testing::LogCapture;
using velmo::testing::PactlStandin;

namespace {

constexpr const char* kMac = "00:11:22:33:44:55";
// The MAC address with its colons turned into underscores, below the adapter's path. btDevicePath
// has to build exactly this.
constexpr const char* kDev = "/org/bluez/hci0/dev_00_11_22_33_44_55";
// Lies below the device's path, which is how a transport can be matched to its device.
constexpr const char* kTransportPath = "/org/bluez/hci0/dev_00_11_22_33_44_55/sep1/fd0";
// Tab-separated, as in pactl's short listing. The Bluetooth sink's name carries the MAC address
// with underscores, and that is where btFindSinkMAC gets kMac from.
const std::string kShortA2dp =
    "0\tsink.primary_output\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
    "1\tbluez_sink.00_11_22_33_44_55.a2dp_sink\tmodule-bluez5-device.c\ts16le 2ch 44100Hz\t"
    "RUNNING\n";

// Each test makes its own BluezStandin after this set-up, so the bus connection exists before
// anyone owns org.bluez. sys is made from *bus and declared after it, so it is destroyed first.
class Bluetooth : public ::testing::Test {
protected:
    Bluetooth() {
        pactl.listings(kShortA2dp, "");
        bus = std::make_unique<dbus::Bus>(velmo::testing::env().systemAddress);
        bus->start();
        // Shorter than the daemon's, for the hung BlueZ case.
        sys = app::systemBusClient(*bus, 2s);
    }

    LogCapture log;
    PactlStandin pactl;
    std::unique_ptr<dbus::Bus> bus;
    std::unique_ptr<SystemBus> sys;
};

} // namespace

TEST_F(Bluetooth, AddressAndDevicePath) {
    EXPECT_EQ(btFindSinkMAC(), kMac);
    EXPECT_EQ(btDevicePath(kMac), kDev);
}

TEST_F(Bluetooth, NameAndVolumeAsBluezReportsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> standin;
        std::string btInfo, outputInfo;
        // The path btFindTransportPath should return, or empty if the device has no transport.
        std::optional<std::string> transport;
    };
    // absVol is true just where the device's transport reports a volume; elsewhere it is false and
    // the volume reads 0. Where BlueZ gives no name, the address from the sink name takes its
    // place, so the last case shows kMac and not the address of the device BlueZ knows.
    const std::vector<Case> cases = {
        {"named device with absolute volume",
         {"--device", kMac, "--name", "Car Kit \"Ü\"", "--volume", "64"},
         R"({"absVol":true,"name":"Car Kit \"Ü\"","volume":64})",
         R"({"name":"Car Kit \"Ü\"","type":"bt"})",
         kTransportPath},
        {"transport without a volume",
         {"--device", kMac, "--name", "Headphones"},
         R"({"absVol":false,"name":"Headphones","volume":0})",
         R"({"name":"Headphones","type":"bt"})",
         kTransportPath},
        // The device's player object and the other device's transport (with
        // a volume of its own) are never taken for its transport.
        {"no transport",
         {"--device", kMac, "--name", "Speaker", "--no-transport"},
         R"({"absVol":false,"name":"Speaker","volume":0})",
         R"({"name":"Speaker","type":"bt"})",
         std::nullopt},
        {"device without a name",
         {"--device", kMac, "--volume", "127"},
         R"({"absVol":true,"name":"00:11:22:33:44:55","volume":127})",
         R"({"name":"00:11:22:33:44:55","type":"bt"})",
         kTransportPath},
        {"device BlueZ does not know",
         {"--device", "66:77:88:99:AA:BB", "--name", "Elsewhere", "--volume", "10"},
         R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})",
         R"({"name":"00:11:22:33:44:55","type":"bt"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        BluezStandin bluez(c.standin);
        EXPECT_EQ(GetBtInfo(sys.get()), c.btInfo) << c.name;
        EXPECT_EQ(GetOutputInfo(sys.get()), c.outputInfo) << c.name;
        EXPECT_EQ(btFindTransportPath(*sys, kDev), c.transport) << c.name;
        // Asked again each time: nothing is cached.
        EXPECT_EQ(
            bluez.count(std::string("CALL ") + kDev + " org.freedesktop.DBus.Properties.Get org.bluez.Device1 Name"),
            2u)
            << c.name;
        // Of the three calls above, both info calls read the name, while GetBtInfo and
        // btFindTransportPath list the objects. That makes two of each.
        EXPECT_EQ(bluez.count("CALL / org.freedesktop.DBus.ObjectManager.GetManagedObjects"), 2u) << c.name;
    }
}

TEST_F(Bluetooth, SettersReachBluezAndItsRefusalIsNoError) {
    BluezStandin bluez({"--device", kMac, "--name", "Car Kit", "--volume", "64"});
    SetBtVolume(sys.get(), 90);
    EXPECT_EQ(GetBtInfo(sys.get()), R"({"absVol":true,"name":"Car Kit","volume":90})");
    // Out of BlueZ's range: the request reaches it, it refuses, nothing fails.
    SetBtVolume(sys.get(), 200);
    EXPECT_EQ(GetBtInfo(sys.get()), R"({"absVol":true,"name":"Car Kit","volume":90})");
    const std::string set = std::string("CALL ") + kTransportPath +
                            " org.freedesktop.DBus.Properties.Set org.bluez.MediaTransport1 Volume q:";
    // Both values arrive as they were given: 200 is neither clamped nor held back on this side.
    EXPECT_EQ(bluez.count(set + "90"), 1u);
    EXPECT_EQ(bluez.count(set + "200"), 1u);
    // The refusal leaves its trace in the log and nowhere else.
    EXPECT_EQ(LogCapture::count("Invalid arguments in method call"), 1u);

    BtVolumeUp(sys.get());
    BtVolumeDown(sys.get());
    BtVolumeUp(sys.get());
    // Up, down, up makes two and one. These go to the device's own path, not to the transport that
    // takes the volume.
    EXPECT_EQ(bluez.count(std::string("CALL ") + kDev + " org.bluez.MediaControl1.VolumeUp"), 2u);
    EXPECT_EQ(bluez.count(std::string("CALL ") + kDev + " org.bluez.MediaControl1.VolumeDown"), 1u);
}

TEST_F(Bluetooth, SettersDoNothingWithoutBusOutputOrTransport) {
    struct Case {
        const char* name;
        std::vector<std::string> standin;
        bool bus;
        bool btSink;
        size_t bluezCalls;  // what reaches BlueZ for the set and the two controls
        size_t sets;
        std::string btInfo;  // afterwards
    };
    const std::string unchanged = R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})";
    // The expected calls add up like this. Without a transport there is one listing of the objects
    // and two controls, so 3. With a transport the set itself is added, so 4, even though the two
    // controls are refused.
    const std::vector<Case> cases = {
        {"no system bus", {"--device", kMac, "--volume", "5"}, false, true, 0, 0, unchanged},
        {"no Bluetooth output", {"--device", kMac, "--volume", "5"}, true, false, 0, 0, "{}"},
        // The set needs the transport; the controls go to the device.
        {"no transport", {"--device", kMac, "--no-transport"}, true, true, 3, 0, unchanged},
        // BlueZ refuses the controls: ignored.
        {"no media control",
         {"--device", kMac, "--volume", "5", "--no-media-control"},
         true,
         true,
         4,
         1,
         R"({"absVol":true,"name":"00:11:22:33:44:55","volume":100})"},
    };
    for (const auto& c : cases) {
        pactl.reset();
        pactl.listings(c.btSink ? kShortA2dp : "", "");
        BluezStandin bluez(c.standin);
        // A null pointer is how the functions are told that there is no system bus.
        SystemBus* s = c.bus ? sys.get() : nullptr;
        SetBtVolume(s, 100);
        BtVolumeUp(s);
        BtVolumeDown(s);
        // Counted before GetBtInfo runs below, because that asks BlueZ too and would add to the
        // numbers.
        EXPECT_EQ(bluez.calls().size(), c.bluezCalls) << c.name;
        EXPECT_EQ(bluez.count("Properties.Set"), c.sets) << c.name;
        if (!c.bus) {
            // The bus is checked before the sink is looked up, so pactl is not run either.
            EXPECT_TRUE(pactl.calls().empty()) << c.name << ": nothing to do without a bus";
        }
        EXPECT_EQ(GetBtInfo(s), c.btInfo) << c.name;
    }
}

TEST_F(Bluetooth, AbsentOrHungBluezLeavesTheAddress) {
    // Nobody owns org.bluez on the bus.
    EXPECT_EQ(GetBtInfo(sys.get()), R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})");
    EXPECT_EQ(GetOutputInfo(sys.get()), R"({"name":"00:11:22:33:44:55","type":"bt"})");
    SetBtVolume(sys.get(), 10);
    BtVolumeUp(sys.get());
    // Five requests fail here: name and objects for GetBtInfo, the name for GetOutputInfo, the
    // objects for the set, and the control. The repeated name and objects failures are not logged
    // again, which leaves three lines.
    EXPECT_EQ(LogCapture::count("dbus: org.bluez "), 3u) << "name, objects and the control, each logged once";

    // A BlueZ that stops answering: each read gives up at the time-out.
    BluezStandin bluez({"--device", kMac, "--name", "Car Kit", "--volume", "64", "--stall", "GetManagedObjects"});
    const auto t0 = std::chrono::steady_clock::now();
    // The name was answered before the stall, so it is still right. The object listing is what
    // runs into the fixture's 2 s limit and leaves the volume unknown.
    EXPECT_EQ(GetBtInfo(sys.get()), R"({"absVol":false,"name":"Car Kit","volume":0})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(GetBtInfo(sys.get()), R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})");
    // A time-out ends the one call, not the connection that the rest of the daemon shares.
    EXPECT_TRUE(bus->connected());
}
