/*
 * Checks the MPRIS player object from outside, as a desktop would see it, over a session bus.
 * Control flows two ways. A client's method call goes through the control layer and ends as a
 * command in a queue that the tests empty themselves, so no playback happens. In the other
 * direction, the tests call the service's emit functions and then read the properties and signals
 * that result. The fixture wires both ends to one service object, and its lock guards the playback
 * state that the tests set directly.
 */
#include "mpris/mpris.h"

#include "../dbus/dbus_fixture.h"
#include "control/control.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmo;
using namespace velmo::dbus;
using velmo::mpris::kPlayerIface;
using velmo::mpris::kRootIface;
using velmo::testing::CallResult;
using velmo::testing::TestClient;

namespace {

// Spelled out here instead of taken from the header, so a service that claims another name or path
// fails the tests.
constexpr const char* kName = "org.mpris.MediaPlayer2.velmo";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
using Strings = std::vector<std::string>;

// Members are built in declaration order and destroyed in reverse. The service keeps a pointer to
// the settings, and the control is built on the service and the pool, so that order matters.
class Mpris : public ::testing::Test {
protected:
    void SetUp() override {
        // Both channels are connected before the bus starts, so no call can arrive while they are
        // unset.
        svc.QueueCmdCh = &ch;
        svc.ShutdownCh = &shutdown;
        bus = std::make_unique<Bus>(Bus::Kind::Session);
        m = mpris::startMPRIS(*bus, ctl);
        ASSERT_NE(m, nullptr);
        // Gives the service's notifications a way to the bus object. It is a raw pointer, and m
        // stays the owner.
        svc.mpris = m.get();
        bus->start();
        client.subscribe(std::string("type='signal',path='") + kPath + "'");
        ASSERT_TRUE(get(kPlayerIface, "CanControl").ok);  // the match is in place
    }
    void TearDown() override {
        // The raw pointer goes first, so the service never holds a dangling one. The MPRIS object
        // goes next, because it was started on a reference to the bus that is destroyed last.
        svc.mpris = nullptr;
        m.reset();
        bus.reset();
    }
    CallResult call(const char* iface, const std::string& member, const std::vector<Value>& args = {}) {
        return client.call(kName, kPath, iface, member, args);
    }
    CallResult get(const char* iface, const std::string& prop) {
        // Goes through the standard Properties interface, so the reply holds the value wrapped in
        // a variant.
        return client.call(kName, kPath, kProperties, "Get", {Value(iface), Value(prop)});
    }
    Value prop(const char* iface, const std::string& name) {
        CallResult r = get(iface, name);
        EXPECT_TRUE(r.ok) << name << ": " << r.errorMessage;
        // Takes the value out of its variant. A failed read is reported above and gives an empty
        // Value, so the caller's comparison runs without touching a missing result.
        return r.ok ? r.out.at(0).inner() : Value();
    }
    // Takes what is queued at this moment without waiting. Call it after the method's reply, when
    // the command is expected to be in the queue.
    std::vector<QueueCmd> drain() {
        std::vector<QueueCmd> out;
        while (auto c = ch.tryRecv()) out.push_back(std::move(*c));
        return out;
    }
    // The PropertiesChanged signals received so far, as (changed, invalidated).
    std::vector<Dict> changes() {
        // Reads in what has arrived before looking. The client's list is not cleared here, so each
        // call goes through the signals from the start of the test again. Of the three arguments
        // (interface, changed, invalidated) only the changed dictionary is kept.
        client.pump();
        std::vector<Dict> out;
        for (const auto& s : client.signals)
            if (s.member == "PropertiesChanged" && s.args.size() == 3) out.push_back(s.args[1].dict());
        return out;
    }
    // Once true it stays true for the test, as old signals still count. A false result means
    // something only after later signals are known to have arrived.
    bool announced(const std::string& name) {
        for (const auto& d : changes())
            for (const auto& [k, v] : d)
                if (k == name) return true;
        return false;
    }

    Settings settings = defaultSettings();
    service::dbusService svc{&settings};
    JobPool pool{"test", 1};
    control::Control ctl{svc, pool};
    // The full-queue check relies on this capacity of 8.
    Chan<QueueCmd> ch{8};
    // Carries no values here: the tests only look at whether it has been closed.
    Chan<int> shutdown{0};
    std::unique_ptr<Bus> bus;
    std::unique_ptr<mpris::mprisService> m;
    TestClient client;
};

} // namespace

TEST_F(Mpris, MethodsBecomeQueueCommands) {
    {
        // Bus calls may read this state from another thread, hence the lock. The position is in
        // milliseconds and is the base for the relative seeks below.
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stPosition = 12000;
    }
    // An empty want means that the call must succeed and queue nothing.
    struct Case {
        const char* iface;
        const char* member;
        std::vector<Value> args;
        std::vector<QueueCmd> want;
    };
    // Worked from 12000 ms: -30 s gives -18000, held at 0; +5 s gives 17000; -999 µs truncates to
    // 0 ms and leaves 12000; 1999 µs truncates to 1 ms and gives 12001. SetPosition is absolute,
    // so 45 s gives 45000.
    const std::vector<Case> cases = {
        {kPlayerIface, "Play", {}, {{QueueCmdResume, {}}}},
        {kPlayerIface, "Pause", {}, {{QueueCmdPause, {}}}},
        {kPlayerIface, "PlayPause", {}, {{QueueCmdResume, {}}}},  // not playing: resume
        {kPlayerIface, "Stop", {}, {{QueueCmdClear, {}}}},
        {kPlayerIface, "Next", {}, {{QueueCmdNext, {}}}},
        {kPlayerIface, "Previous", {}, {{QueueCmdPrev, {}}}},
        // Offsets in microseconds, truncated toward zero, never before 0.
        {kPlayerIface, "Seek", {Value(int64_t{-30'000'000})}, {{QueueCmdSeek, int64_t{0}}}},
        {kPlayerIface, "Seek", {Value(int64_t{5'000'000})}, {{QueueCmdSeek, int64_t{17000}}}},
        {kPlayerIface, "Seek", {Value(int64_t{-999})}, {{QueueCmdSeek, int64_t{12000}}}},
        {kPlayerIface, "Seek", {Value(int64_t{1999})}, {{QueueCmdSeek, int64_t{12001}}}},
        // A stale track id still seeks.
        {kPlayerIface, "SetPosition", {Value(ObjectPath{"/track/999"}), Value(int64_t{45'000'000})},
         {{QueueCmdSeek, int64_t{45000}}}},
        {kPlayerIface, "OpenUri", {Value("file:///x.mp3")}, {}},
        {kRootIface, "Raise", {}, {}},
    };
    for (const auto& c : cases) {
        CallResult r = call(c.iface, c.member, c.args);
        EXPECT_TRUE(r.ok) << c.member << ": " << r.errorMessage;
        // Emptying the queue for each case keeps its commands out of the next one. Nothing carries
        // out the seeks, so the position stays at 12000 throughout.
        const auto got = drain();
        // Must stop the test on a mismatch, since the loop indexes both lists by the same count.
        ASSERT_EQ(got.size(), c.want.size()) << c.member;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Type, c.want[i].Type) << c.member;
            EXPECT_EQ(got[i].Payload, c.want[i].Payload) << c.member;
            EXPECT_FALSE(got[i].NoAutoplay || got[i].RestoreSession) << c.member;
        }
    }
    {
        // With playing now true, the same PlayPause call must turn into a pause instead of the
        // resume seen above.
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stPlaying = true;
    }
    ASSERT_TRUE(call(kPlayerIface, "PlayPause").ok);
    ASSERT_EQ(drain().at(0).Type, QueueCmdPause);

    // A full queue is no silent success: after its wait the call fails.
    ctl.setCommandWait(std::chrono::milliseconds(50));
    // Eight commands fill the queue, so the Next that follows finds no room and gives up after 50
    // ms. Draining exactly eight afterwards shows that the failed command was not queued.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    EXPECT_FALSE(call(kPlayerIface, "Next").ok);
    EXPECT_EQ(drain().size(), 8u);
    // Wrong argument types are refused by the bus layer.
    EXPECT_FALSE(call(kPlayerIface, "Seek", {Value("ten")}).ok);
}

TEST_F(Mpris, QuitEndsTheDaemonLikeShutdown) {
    CallResult r = call(kRootIface, "Quit");
    EXPECT_TRUE(r.ok);
    // Polls for the close, which need not have happened yet when the reply arrives.
    EXPECT_TRUE(velmo::testing::eventually([&] { return shutdown.closed(); }));
}

TEST_F(Mpris, InitialPropertiesAndReadOnly) {
    CallResult r = client.call(kName, kPath, kProperties, "GetAll", {Value(kRootIface)});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out.at(0),
              Value(Dict{{"CanQuit", Value(true)},
                         {"CanRaise", Value(false)},
                         {"HasTrackList", Value(false)},
                         {"Identity", Value("VELMO")},
                         {"DesktopEntry", Value("daverov-velmo")},
                         {"SupportedMimeTypes",
                          Value(Strings{"audio/mpeg", "audio/flac", "audio/ogg", "audio/opus"})},
                         {"SupportedUriSchemes", Value(Strings{"file"})}}))
        << r.out.at(0).debugText();
    r = client.call(kName, kPath, kProperties, "GetAll", {Value(kPlayerIface)});
    ASSERT_TRUE(r.ok);
    Strings names;
    for (const auto& [k, v] : r.out.at(0).dict()) names.push_back(k);
    // The comparison includes the order of the names, so moving a property in the service also
    // fails here.
    EXPECT_EQ(names, (Strings{"PlaybackStatus", "LoopStatus", "Rate", "Shuffle", "Metadata", "Volume", "Position",
                              "MinimumRate", "MaximumRate", "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause",
                              "CanSeek", "CanControl"}));
    EXPECT_EQ(prop(kPlayerIface, "PlaybackStatus"), Value("Stopped"));
    EXPECT_EQ(prop(kPlayerIface, "Metadata"), Value(Dict{}));
    // Set takes its value as a variant, so the request is well formed and the refusal comes from
    // the property being read-only.
    r = client.call(kName, kPath, kProperties, "Set",
                    {Value(kPlayerIface), Value("Volume"), Value::variant(Value(0.5))});
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.PropertyReadOnly");

    // The introspection data: three interfaces, no properties listed.
    r = client.call(kName, kPath, kIntrospectable, "Introspect");
    ASSERT_TRUE(r.ok);
    const std::string xml = r.out.at(0).str();
    EXPECT_EQ(xml.find("<property"), std::string::npos);
    EXPECT_EQ(xml.find(kProperties), std::string::npos);
    // Each search starts at the previous hit, which is what ties the parts to this order. The
    // closing quote after the root interface's name keeps it from matching the longer Player name.
    size_t at = 0;
    for (const char* part : {"org.freedesktop.DBus.Introspectable", "\"org.mpris.MediaPlayer2\"", "Raise", "Quit",
                             "org.mpris.MediaPlayer2.Player", "Play", "Pause", "PlayPause", "Stop", "Next",
                             "Previous", "Seek", "SetPosition", "OpenUri", "Seeked"}) {
        at = xml.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << " in order";
    }
}

TEST_F(Mpris, TheServiceNotificationsDriveTheProperties) {
    svc.emitTrackInfo("Song", "Artist", "Album", "file:///c/cover.png", "flac", 44100, 16, 180000, -14);
    ASSERT_TRUE(client.waitFor([&] { return announced("Metadata"); }));
    const Value md = prop(kPlayerIface, "Metadata");
    const std::string id = md.find("mpris:trackid")->path();
    EXPECT_EQ(id.rfind("/track/", 0), 0u) << id;
    // The service counts in milliseconds and MPRIS in microseconds: 180000 becomes 180,000,000.
    EXPECT_EQ(md.find("mpris:length")->i64(), 180'000'000);
    EXPECT_EQ(md.find("xesam:title")->str(), "Song");
    EXPECT_EQ(md.find("xesam:artist")->strs(), Strings{"Artist"});
    EXPECT_EQ(md.find("xesam:album")->str(), "Album");
    EXPECT_EQ(md.find("mpris:artUrl")->str(), "file:///c/cover.png");
    for (const char* p : {"CanPlay", "CanPause", "CanSeek", "CanGoPrevious"})
        EXPECT_EQ(prop(kPlayerIface, p), Value(true)) << p;
    // Depends on a following track being known, which the next notification supplies.
    EXPECT_EQ(prop(kPlayerIface, "CanGoNext"), Value(false));

    svc.emitNextTrackInfo("Next", "", "", "");
    EXPECT_EQ(prop(kPlayerIface, "CanGoNext"), Value(true));
    svc.emitPlayingState(true);
    EXPECT_EQ(prop(kPlayerIface, "PlaybackStatus"), Value("Playing"));

    // The position is read as it is published, in microseconds, and never
    // announced.
    svc.emitPosition(12345);
    EXPECT_EQ(prop(kPlayerIface, "Position"), Value(int64_t{12'345'000}));
    // The same track updated (an analysis, a cover found) keeps its id, and
    // a cover-less track has no artUrl.
    svc.emitTrackInfo("Song", "Artist", "Album", "", "flac", 44100, 16, 180000, -9);
    const Value md2 = prop(kPlayerIface, "Metadata");
    EXPECT_EQ(md2.find("mpris:trackid")->path(), id);
    EXPECT_EQ(md2.find("mpris:artUrl"), nullptr);
    svc.emitTrackInfo("Other", "", "", "", "mp3", 44100, 16, 1000, 0);
    const std::string id2 = prop(kPlayerIface, "Metadata").find("mpris:trackid")->path();
    EXPECT_NE(id2, id);
    // A missing artist is published as a list with one empty string, not as an empty list.
    EXPECT_EQ(prop(kPlayerIface, "Metadata").find("xesam:artist")->strs(), Strings{""});

    // With a current track, not playing means Paused; the same notification without a track,
    // further down, leaves Stopped.
    svc.emitPlayingState(false);
    EXPECT_EQ(prop(kPlayerIface, "PlaybackStatus"), Value("Paused"));

    // No current track: stopped, nothing possible, no metadata; a pause
    // while the title stays empty keeps it stopped.
    svc.emitTrackInfo("", "", "", "", "", 0, 0, 0, 0);
    EXPECT_EQ(prop(kPlayerIface, "PlaybackStatus"), Value("Stopped"));
    for (const char* p : {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious"})
        EXPECT_EQ(prop(kPlayerIface, p), Value(false)) << p;
    EXPECT_EQ(prop(kPlayerIface, "Metadata"), Value(Dict{}));
    svc.emitPlayingState(false);
    EXPECT_EQ(prop(kPlayerIface, "PlaybackStatus"), Value("Stopped"));
    // The same title again after a stop is another track to the desktop.
    svc.emitTrackInfo("Other", "", "", "", "mp3", 44100, 16, 1000, 0);
    EXPECT_NE(prop(kPlayerIface, "Metadata").find("mpris:trackid")->path(), id2);

    // Waits until at least six change signals are in, so that the absence of Position and Volume
    // is checked against real traffic and not an empty list.
    ASSERT_TRUE(client.waitFor([&] { return changes().size() >= 6; }));
    EXPECT_FALSE(announced("Position"));
    EXPECT_FALSE(announced("Volume"));
}

TEST_F(Mpris, SeekedIsEmittedWhenASeekTakesEffect) {
    svc.emitSeeked(30000);
    ASSERT_TRUE(client.waitFor([&] {
        for (const auto& s : client.signals)
            if (s.member == "Seeked") return true;
        return false;
    }));
    for (const auto& s : client.signals) {
        // The subscription covers every signal from the object's path, so other members can be in
        // the list too.
        if (s.member != "Seeked") continue;
        EXPECT_EQ(s.iface, kPlayerIface);
        EXPECT_EQ(s.args, std::vector<Value>{Value(int64_t{30'000'000})});
    }
    // The seek alone moves the published position; no separate position notification was sent.
    EXPECT_EQ(prop(kPlayerIface, "Position"), Value(int64_t{30'000'000}));
}

// Does without the fixture, whose own player would already hold the name. Two Bus objects are
// needed because a bus name belongs to a connection, and held must stay alive so that the name is
// still taken when the second start returns null.
TEST(MprisName, ASecondPlayerRunsWithoutTheObject) {
    Settings settings = defaultSettings();
    service::dbusService svc{&settings};
    JobPool pool{"test", 1};
    control::Control ctl{svc, pool};
    Bus first(Bus::Kind::Session);
    auto held = mpris::startMPRIS(first, ctl);
    ASSERT_NE(held, nullptr);
    Bus second(Bus::Kind::Session);
    EXPECT_EQ(mpris::startMPRIS(second, ctl), nullptr);
}
