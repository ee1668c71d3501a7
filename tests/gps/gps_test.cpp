// The speed-volume controller: the speed-to-boost computation on its own,
// then the listener against the Geoclue stand-in on a private session bus.
#include "gps_fixture.h"

#include "core/channel.h"
#include "core/messages.h"
#include "core/settings.h"
#include "gps/gps.h"

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace velmo {
namespace {

using testing::BoostRecorder;
using testing::LogCapture;
using testing::StandIn;
using testing::WireArg;
using testing::eventually;
using testing::threadCount;

::testing::Environment* const kBusEnv = ::testing::AddGlobalTestEnvironment(new testing::GpsWorld);

const std::string kListening = "gps: listening for velocity signals";
const std::string kRule = gps::kVelocityMatch;

struct Outcome {
    double kmh, boost;
    bool valid;
};

struct SpeedCase {
    const char* name;
    double minKmh, maxKmh, maxBoost;
    std::vector<WireArg> args;
    std::optional<Outcome> want;  // nullopt: the signal is ignored
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<WireArg> velocity(WireArg fields, WireArg knots) { return {fields, int32_t{1700000000}, knots, 90.0, 0.0}; }

// Defaults are 30 to 120 km/h and 6 dB.
const std::vector<SpeedCase> kSpeedCases = {
    {"40.5 kn is 3.0004 dB", 30, 120, 6, velocity(1, 40.5), Outcome{75.006, 3.0004, true}},
    {"20 kn is 0.4693 dB", 30, 120, 6, velocity(1, 20.0), Outcome{37.04, 0.46933, true}},
    {"70 kn is above the upper threshold", 30, 120, 6, velocity(1, 70.0), Outcome{129.64, 6, true}},
    {"16 kn is below the lower threshold", 30, 120, 6, velocity(1, 16.0), Outcome{29.632, 0, true}},
    {"exactly the lower threshold", 30, 120, 6, velocity(1, 30 / 1.852), Outcome{30, 0, true}},
    {"exactly the upper threshold", 30, 120, 6, velocity(1, 120 / 1.852), Outcome{120, 6, true}},
    {"other limits", 0, 100, 10, velocity(1, 27.0), Outcome{50.004, 5.0004, true}},
    {"bit 0 clear: no boost, speed still reported", 30, 120, 6, velocity(2, 40.5), Outcome{75.006, 0, false}},
    {"bit 0 among others", 30, 120, 6, velocity(7, 40.5), Outcome{75.006, 3.0004, true}},
    {"min equal to max", 100, 100, 6, velocity(1, 70.0), Outcome{129.64, 0, true}},
    {"min above max", 150, 100, 6, velocity(1, 40.5), Outcome{75.006, 0, true}},
    {"min above max, fast", 150, 100, 6, velocity(1, 100.0), Outcome{185.2, 0, true}},
    {"three arguments are enough", 30, 120, 6, {int32_t{1}, int32_t{0}, 40.5}, Outcome{75.006, 3.0004, true}},
    {"two arguments are ignored", 30, 120, 6, {int32_t{1}, int32_t{0}}, std::nullopt},
    {"no arguments are ignored", 30, 120, 6, {}, std::nullopt},
    {"fields as a double count as 0", 30, 120, 6, velocity(1.0, 40.5), Outcome{75.006, 0, false}},
    {"fields as text count as 0", 30, 120, 6, velocity(std::string("1"), 40.5), Outcome{75.006, 0, false}},
    {"speed as an integer counts as 0", 30, 120, 6, velocity(1, int32_t{40}), Outcome{0, 0, true}},
    {"speed as text counts as 0", 30, 120, 6, velocity(1, std::string("40.5")), Outcome{0, 0, true}},
    {"NaN speed counts as 0", 30, 120, 6, velocity(1, kNaN), Outcome{0, 0, true}},
    {"negative speed counts as 0", 30, 120, 6, velocity(1, -40.5), Outcome{0, 0, true}},
    {"infinite speed counts as 0", 30, 120, 6, velocity(1, kInf), Outcome{0, 0, true}},
};

std::vector<gps::VelocityArg> asRead(const std::vector<WireArg>& args) {
    std::vector<gps::VelocityArg> out;
    for (const auto& a : args) {
        if (const auto* i = std::get_if<int32_t>(&a))
            out.emplace_back(*i);
        else if (const auto* d = std::get_if<double>(&a))
            out.emplace_back(*d);
        else
            out.emplace_back(std::monostate{});
    }
    return out;
}

// A service with a queue command queue and a recorder of its signals.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        svc.addSignalSink(&boosts);
        svc.QueueCmdCh = &cmds;
    }
    void TearDown() override { svc.removeSignalSink(&boosts); }

    void setLimits(double minKmh, double maxKmh, double maxBoost) {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.GPSMinKmh = minKmh;
        settings.GPSMaxKmh = maxKmh;
        settings.GPSMaxBoostDB = maxBoost;
    }
    // The boosts sent to the queue task since the last call.
    std::vector<double> takeCommands() {
        std::vector<double> out;
        while (auto c = cmds.tryRecv()) {
            EXPECT_EQ(c->Type, QueueCmdSpeedBoost);
            const auto* db = std::get_if<double>(&c->Payload);
            EXPECT_NE(db, nullptr);
            out.push_back(db ? *db : std::nan(""));
        }
        return out;
    }
    // One boost, as both the command and the signal say it.
    void expectBoost(const service::SignalArgs& sig, const Outcome& want, const std::string& what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(sig.size(), 3u);
        EXPECT_NEAR(std::get<double>(sig[0]), want.kmh, 5e-5);
        EXPECT_NEAR(std::get<double>(sig[1]), want.boost, 5e-5);
        EXPECT_EQ(std::get<bool>(sig[2]), want.valid);
        const auto sent = takeCommands();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_DOUBLE_EQ(sent[0], std::get<double>(sig[1]));
    }

    Settings settings;
    service::dbusService svc{&settings};
    Chan<QueueCmd> cmds{8};
    BoostRecorder boosts;
    LogCapture log;
};

using SpeedBoost = Service;

TEST_F(SpeedBoost, SpeedTable) {
    for (const auto& c : kSpeedCases) {
        setLimits(c.minKmh, c.maxKmh, c.maxBoost);
        const size_t before = boosts.count();
        gps::handleVelocity(svc, asRead(c.args));
        if (!c.want) {
            EXPECT_EQ(boosts.count(), before) << c.name;
            EXPECT_TRUE(takeCommands().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(boosts.count(), before + 1) << c.name;
        expectBoost(boosts.all().back(), *c.want, c.name);
    }
}

TEST_F(SpeedBoost, AnnouncedEvenWhenTheQueueCannotTakeIt) {
    // Full: the boost is dropped, nothing waits, the signal still goes out.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(cmds.trySend(QueueCmd{QueueCmdPause, {}}));
    gps::applySpeedBoost(svc, 100, 3.5, true);
    EXPECT_EQ(cmds.size(), 8u);
    ASSERT_EQ(boosts.count(), 1u);
    EXPECT_EQ(boosts.all().back(), (service::SignalArgs{100.0, 3.5, true}));
    while (cmds.tryRecv()) {
    }
    // Not attached yet (early in start-up).
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.QueueCmdCh = nullptr;
    }
    gps::applySpeedBoost(svc, 0, 0, false);
    ASSERT_EQ(boosts.count(), 2u);
    EXPECT_EQ(boosts.all().back(), (service::SignalArgs{0.0, 0.0, false}));
}

// The listener on the bus.
class Listener : public Service {
protected:
    void TearDown() override {
        gps.release();
        Service::TearDown();
    }
    bool listening() { return LogCapture::waitFor(kListening); }
    // ThreadSanitizer starts a helper thread of its own with the process's
    // first thread: one thread made and joined first keeps it out of the count.
    static size_t settledThreadCount() {
        std::thread([] {}).join();
        return threadCount();
    }
    // A joined thread may leave /proc a moment after the join returns (under
    // an emulator it does): the count is waited for.
    static bool threadsBackTo(size_t n) {
        return eventually([&] { return threadCount() == n; });
    }
    // The listener's name on the bus, once the provider's record shows its
    // whole registration (the record may trail the listener's own log).
    std::string registered(const StandIn& provider) {
        std::string me;
        EXPECT_TRUE(eventually([&] { return !(me = provider.client()).empty(); }));
        EXPECT_TRUE(provider.waitLine(me, "bus AddMatch " + kRule));
        return me;
    }
    // Emits and waits for the one signal it must produce.
    service::SignalArgs roundTrip(StandIn& provider, const std::vector<WireArg>& args) {
        const size_t before = boosts.count();
        provider.emit(args);
        EXPECT_TRUE(boosts.waitCount(before + 1));
        auto all = boosts.all();
        return all.size() > before ? all[before] : service::SignalArgs{};
    }

    gps::gpsVolumeController gps{svc};
};

TEST_F(Listener, RegistersWithTheProviderAndTurnsItsSignalsIntoBoosts) {
    StandIn provider;
    gps.Start();
    ASSERT_TRUE(listening());
    const std::string me = registered(provider);
    EXPECT_EQ(provider.linesOf(me), (std::vector<std::string>{"call AddReference",
                                                              "call SetOptions UpdateInterval=i:1",
                                                              "bus AddMatch " + kRule}));

    // A sentinel after each ignored signal: the provider's signals arrive in
    // order, so the sentinel's boost (and its command alone) comes next only
    // if the ignored signal produced nothing.
    for (const auto& c : kSpeedCases) {
        setLimits(c.minKmh, c.maxKmh, c.maxBoost);
        if (!c.want) {
            const size_t before = boosts.count();
            provider.emit(c.args);
            provider.emit(velocity(1, 40.5));
            ASSERT_TRUE(boosts.waitCount(before + 1)) << c.name;
            expectBoost(boosts.all()[before], Outcome{75.006, 3.0004, true}, std::string(c.name) + " (sentinel)");
            continue;
        }
        expectBoost(roundTrip(provider, c.args), *c.want, c.name);
    }
    EXPECT_EQ(provider.linesOf(me).size(), 3u) << "nothing but the three set-up calls while listening";
}

TEST_F(Listener, SetGPSVolumeOffSendsZeroAndReleasesInOrder) {
    StandIn provider;
    const size_t baseThreads = settledThreadCount();
    gps::setGPSVolume(svc, gps, true);
    ASSERT_TRUE(listening());
    EXPECT_EQ(threadCount(), baseThreads + 1);
    EXPECT_TRUE(loadSettings().GPSVolume) << "saved on";
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_TRUE(settings.GPSVolume);
    }
    const std::string me = registered(provider);
    expectBoost(roundTrip(provider, velocity(1, 70.0)), Outcome{129.64, 6, true}, "boost while on");

    const size_t before = boosts.count();
    gps::setGPSVolume(svc, gps, false);
    // The listener is gone by the time the method returns.
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount() << " threads";
    ASSERT_EQ(boosts.count(), before + 1);
    expectBoost(boosts.all().back(), Outcome{0, 0, false}, "zero boost when switched off");
    EXPECT_FALSE(loadSettings().GPSVolume) << "saved off";
    {
        std::lock_guard<std::mutex> g(svc.mu);
        EXPECT_FALSE(settings.GPSVolume);
    }
    ASSERT_TRUE(provider.waitLine(me, "gone"));
    EXPECT_EQ(provider.linesOf(me),
              (std::vector<std::string>{"call AddReference", "call SetOptions UpdateInterval=i:1",
                                        "bus AddMatch " + kRule, "bus RemoveMatch " + kRule, "call RemoveReference",
                                        "gone"}));
}

TEST_F(Listener, StartTwiceRunsOneListenerAndStopAlwaysSendsZero) {
    StandIn provider;
    const size_t baseThreads = settledThreadCount();
    gps.Start();
    gps.Start();
    EXPECT_EQ(threadCount(), baseThreads + 1);
    ASSERT_TRUE(listening());
    registered(provider);
    // Two listeners would each turn one signal into a boost.
    roundTrip(provider, velocity(1, 40.5));
    roundTrip(provider, velocity(1, 20.0));
    EXPECT_EQ(boosts.count(), 2u);
    takeCommands();
    size_t refs = 0;
    for (const auto& l : provider.lines())
        if (l.find(" AddReference") != std::string::npos) ++refs;
    EXPECT_EQ(refs, 1u);
    EXPECT_EQ(LogCapture::count(kListening), 1u);

    gps.Stop();
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount() << " threads";
    ASSERT_EQ(boosts.count(), 3u);
    expectBoost(boosts.all().back(), Outcome{0, 0, false}, "first stop");
    gps.Stop();  // nothing runs: still a zero boost
    ASSERT_EQ(boosts.count(), 4u);
    expectBoost(boosts.all().back(), Outcome{0, 0, false}, "second stop");

    // Started again after a stop: a new registration.
    gps.Start();
    ASSERT_TRUE(eventually([&] { return LogCapture::count(kListening) == 2; }));
    gps.Stop();
    EXPECT_TRUE(threadsBackTo(baseThreads)) << threadCount() << " threads";
}

TEST_F(Listener, WithoutAProviderItStillListens) {
    gps.Start();
    ASSERT_TRUE(listening());
    gps.Stop();
    ASSERT_EQ(boosts.count(), 1u);
    expectBoost(boosts.all().back(), Outcome{0, 0, false}, "stop");
}

TEST_F(Listener, StopCutsAnUnansweredRegistrationShort) {
    StandIn provider({"--no-reply", "AddReference"});
    gps.Start();
    ASSERT_TRUE(eventually([&] { return !provider.client().empty(); }));
    const std::string me = provider.client();
    ASSERT_TRUE(provider.waitLine(me, "call AddReference"));
    gps.Stop();
    ASSERT_TRUE(provider.waitLine(me, "gone"));
    // Stopped while waiting for AddReference: no further set-up, no match
    // to remove, the reference handed back.
    EXPECT_EQ(provider.linesOf(me), (std::vector<std::string>{"call AddReference", "call RemoveReference", "gone"}));
    EXPECT_EQ(LogCapture::count(kListening), 0u);
}

TEST_F(Listener, DestroyedWhileListeningReleasesWithoutAZeroBoost) {
    StandIn provider;
    std::string me;
    {
        gps::gpsVolumeController scoped(svc);
        scoped.Start();
        ASSERT_TRUE(listening());
        me = registered(provider);
    }
    ASSERT_TRUE(provider.waitLine(me, "gone"));
    EXPECT_EQ(provider.linesOf(me),
              (std::vector<std::string>{"call AddReference", "call SetOptions UpdateInterval=i:1",
                                        "bus AddMatch " + kRule, "bus RemoveMatch " + kRule, "call RemoveReference",
                                        "gone"}));
    EXPECT_EQ(boosts.count(), 0u);
}

// A session bus that cannot be reached: logged once, and the controller
// counts as started (a second Start does nothing) until Stop.
TEST_F(Listener, ConnectErrorKeepsTheControllerStartedUntilStop) {
    const std::string good = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + testing::GpsWorld::root() + "/no-such-bus").c_str(), 1);
    gps.Start();
    const bool logged = LogCapture::waitFor("gps: D-Bus connect error: ");
    gps.Start();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", good.c_str(), 1);
    ASSERT_TRUE(logged);
    gps.Stop();  // joins whatever Start began
    EXPECT_EQ(LogCapture::count("gps: D-Bus connect error: "), 1u);
    EXPECT_EQ(LogCapture::count(kListening), 0u);
    ASSERT_EQ(boosts.count(), 1u);
    expectBoost(boosts.all().back(), Outcome{0, 0, false}, "stop");

    gps.Start();
    EXPECT_TRUE(listening());
}

} // namespace
} // namespace velmo
