// The export helper with an MPRIS-shaped object: two interfaces, properties
// of every kind of change, the types the media player interface needs.
#include "core/error.h"
#include "dbus_fixture.h"
#include "service/dbus/object.h"

#include <csignal>

using namespace velmo;
using namespace velmo::dbus;
using velmo::testing::CallResult;
using velmo::testing::LogCapture;
using velmo::testing::TestClient;

namespace {

constexpr const char* kPath = "/org/example/Player";
constexpr const char* kName = "org.example.player";
constexpr const char* kRoot = "org.example.Root";
constexpr const char* kPlayer = "org.example.Player";

// Each interface lists its methods, signals and properties, and the closing false keeps the
// properties out of the introspection text. Properties without a Change value are announced with
// their new value; Quiet and Invalidate select the other two behaviours. Raise is declared but
// gets no handler, and Art holds an object path, because later tests need both.
ObjectDef playerDef() {
    using Strings = std::vector<std::string>;
    return {kPath,
            {
                introspectableInterface(),
                {kRoot,
                 {{"Raise", {}, {}}},
                 {},
                 {{"Identity", "s", Value("VELMO"), Change::Quiet},
                  {"SupportedMimeTypes", "as", Value(Strings{"audio/mpeg", "audio/flac"}), Change::Quiet}},
                 false},
                {kPlayer,
                 {{"Play", {}, {}},
                  {"Seek", {{"Offset", "x"}}, {}},
                  {"SetPosition", {{"TrackId", "o"}, {"Position", "x"}}, {}}},
                 {{"Seeked", {{"Position", "x"}}}, {"Moved", {{"Where", "o"}}}},
                 {{"PlaybackStatus", "s", Value("Stopped")},
                  {"Metadata", "a{sv}", Value(Dict{})},
                  {"Volume", "d", Value(1.0)},
                  {"Position", "x", Value(int64_t{0}), Change::Quiet},
                  {"TrackList", "as", Value(Strings{}), Change::Invalidate},
                  {"Art", "o", Value(ObjectPath{"/"}), Change::Quiet}},
                 false},
            }};
}

// Six entries covering an object path, an int64, strings and a string list. MPRIS counts the
// length in microseconds, so 180'000'000 is three minutes.
Dict metadata() {
    return {{"mpris:trackid", Value(ObjectPath{"/track/12000"})},
            {"mpris:length", Value(int64_t{180'000'000})},
            {"xesam:title", Value("Title")},
            {"xesam:artist", Value(std::vector<std::string>{"Artist"})},
            {"xesam:album", Value("Album")},
            {"mpris:artUrl", Value("file:///art/cover.jpg")}};
}

class PlayerObject : public ::testing::Test {
protected:
    // Handlers are set before publish, which refuses later ones, and the name is taken before the
    // bus starts, so the first request served meets a complete object.
    void SetUp() override {
        bus = std::make_unique<Bus>(Bus::Kind::Session);
        player = std::make_unique<Object>(*bus, playerDef());
        player->implement(kPlayer, "Play", [this](const Args&) {
            record("Play");
            return Reply{};
        });
        player->implement(kPlayer, "Seek", [this](const Args& a) {
            record("Seek " + std::to_string(a.i64(0)));
            return Reply{};
        });
        player->implement(kPlayer, "SetPosition", [this](const Args& a) {
            record("SetPosition " + a.path(0) + " " + std::to_string(a.i64(1)));
            return Reply{};
        });
        player->publish();
        ASSERT_EQ(bus->requestName(kName, 4), 1u);
        bus->start();
    }

    // Handlers call this away from the test thread, so the list is guarded by mu.
    void record(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }
    // Returns a copy so that the comparison runs without the lock.
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    // Goes through the bus like any client's read, so the value comes back wrapped in a variant,
    // unlike player->property, which reads the stored value directly.
    CallResult get(const std::string& iface, const std::string& prop) {
        return client.call(kName, kPath, kProperties, "Get", {Value(iface), Value(prop)});
    }

    // Declared first and so destroyed last: lines logged while the object and the connection go
    // down are still captured.
    LogCapture log;
    std::unique_ptr<Bus> bus;
    std::unique_ptr<Object> player;
    std::mutex mu;
    std::vector<std::string> calls;
    TestClient client;

    // mu and calls are declared after player and would be destroyed before it, while its handlers
    // still use them. The explicit resets end the object first, then the connection it refers to.
    void TearDown() override {
        player.reset();
        bus.reset();
    }
};

TEST(ObjectTable, IntrospectionFollowsTheTable) {
    // Interface a.B has one property for each way of announcing changes: P uses the default and
    // gets no annotation, Q becomes "false" and R becomes "invalidates". Interface a.C passes
    // false as its last field, so its property Hidden must not appear in the text.
    ObjectDef def{"/x",
                  {introspectableInterface(),
                   {"a.B",
                    {{"M", {{"in1", "x"}, {"in2", "o"}}, {{"out1", "a{sv}"}}}},
                    {{"S", {{"v", "v"}}}},
                    {{"P", "as", Value(std::vector<std::string>{})},
                     {"Q", "t", Value(uint64_t{0}), Change::Quiet},
                     {"R", "y", Value(uint8_t{0}), Change::Invalidate}}},
                   {"a.C", {{"N", {}, {}}}, {}, {{"Hidden", "b", Value(false)}}, false},
                   propertiesInterface()}};
    // The text is compared exactly, so order and indentation count as well. Interfaces keep the
    // order of the table, signal arguments carry no direction, and a method without arguments
    // still gets an opening and a closing tag.
    const std::string want =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"a.B\">\n"
        "    <method name=\"M\">\n"
        "      <arg name=\"in1\" type=\"x\" direction=\"in\"/>\n"
        "      <arg name=\"in2\" type=\"o\" direction=\"in\"/>\n"
        "      <arg name=\"out1\" type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <signal name=\"S\">\n"
        "      <arg name=\"v\" type=\"v\"/>\n"
        "    </signal>\n"
        "    <property name=\"P\" type=\"as\" access=\"read\"/>\n"
        "    <property name=\"Q\" type=\"t\" access=\"read\">\n"
        "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
        "    </property>\n"
        "    <property name=\"R\" type=\"y\" access=\"read\">\n"
        "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"invalidates\"/>\n"
        "    </property>\n"
        "  </interface>\n"
        "  <interface name=\"a.C\">\n"
        "    <method name=\"N\">\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "    <method name=\"Get\">\n"
        "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"GetAll\">\n"
        "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Set\">\n"
        "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <signal name=\"PropertiesChanged\">\n"
        "      <arg name=\"interface\" type=\"s\"/>\n"
        "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
        "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
        "    </signal>\n"
        "  </interface>\n"
        "</node>";
    EXPECT_EQ(introspectionXML(def), want);

    // An object whose table leaves Introspectable out still lists it, last.
    Bus bus(Bus::Kind::Session);
    // The object is never published and the bus never started; the introspection text comes from
    // the table alone.
    Object o(bus, ObjectDef{"/y", {{"a.D", {{"N", {}, {}}}, {}, {}}}});
    EXPECT_NE(o.introspection().find("<interface name=\"a.D\">"), std::string::npos);
    // Searching for the end of one interface joined to the start of the next proves that the added
    // one directly follows a.D, not merely that it is somewhere in the text.
    EXPECT_NE(o.introspection().find("  </interface>\n  <interface name=\"org.freedesktop.DBus.Introspectable\">"),
              std::string::npos);
}

TEST(ObjectTable, BadTablesAndImplementationsAreRefused) {
    Bus bus(Bus::Kind::Session);
    // Each table has a single fault, named by its label. An initial value must match the declared
    // type exactly: an int32 is refused for "x", although it would fit into 64 bits.
    const std::vector<std::pair<std::string, ObjectDef>> bad = {
        {"unsupported type", {"/x", {{"a.B", {{"M", {{"p", "(ii)"}}, {}}}, {}, {}}}}},
        {"unsupported signal type", {"/x", {{"a.B", {}, {{"S", {{"p", "ai"}}}}, {}}}}},
        {"duplicate method", {"/x", {{"a.B", {{"M", {}, {}}, {"M", {}, {}}}, {}, {}}}}},
        {"duplicate interface", {"/x", {{"a.B", {}, {}, {}}, {"a.B", {}, {}, {}}}}},
        {"initial value of another type", {"/x", {{"a.B", {}, {}, {{"P", "x", Value(int32_t{1})}}}}}},
        {"no initial value", {"/x", {{"a.B", {}, {}, {{"P", "s", Value()}}}}}},
    };
    // The constructor itself must throw, so a faulty table never gets as far as being published.
    for (const auto& [what, def] : bad) EXPECT_THROW(Object(bus, def), Error) << what;

    Object o(bus, playerDef());
    // One harmless function serves all the attempts, so a refusal can come only from the name, the
    // state or the empty function.
    auto fn = [](const Args&) { return Reply{}; };
    EXPECT_THROW(o.implement(kPlayer, "Fly", fn), Error);
    EXPECT_THROW(o.implement("org.example.Nothing", "Play", fn), Error);
    // Object answers the Properties and Introspectable methods itself, so they cannot be replaced.
    // That holds both for Introspectable, which this table lists, and for Properties, which it
    // does not.
    EXPECT_THROW(o.implement(kProperties, "Get", fn), Error);
    EXPECT_THROW(o.implement(kIntrospectable, "Introspect", fn), Error);
    // An empty function is refused when it is set, instead of failing at the first call.
    EXPECT_THROW(o.implement(kPlayer, "Play", MethodFn{}), Error);
    // The counterpart to the refusals above: a declared method with a real function is accepted.
    EXPECT_NO_THROW(o.implement(kPlayer, "Play", fn));
    EXPECT_THROW(o.setProperty(kPlayer, "Volume", Value("loud")), Error);
    EXPECT_THROW(o.setProperty(kPlayer, "Loudness", Value(1.0)), Error);
    // The refused string has not touched the stored number.
    EXPECT_EQ(o.property(kPlayer, "Volume"), Value(1.0));
    o.publish();
    // Seek is declared and has no handler yet, so publishing is the only reason left for this
    // refusal.
    EXPECT_THROW(o.implement(kPlayer, "Seek", fn), Error);
}

TEST_F(PlayerObject, PropertiesAreReadableAndReadOnly) {
    // The values are set on the running object and then read back over the bus, which covers
    // storing, sending and parsing.
    player->setProperty(kPlayer, "Metadata", Value(metadata()));
    player->setProperty(kPlayer, "Position", Value(int64_t{5000}));

    CallResult r = get(kPlayer, "Metadata");
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    ASSERT_EQ(r.out.size(), 1u);
    // Get returns one variant holding the whole dictionary, so the expected value is wrapped once;
    // inner() on the next line takes that wrapper off again.
    EXPECT_EQ(r.out[0], Value::variant(Value(metadata()))) << r.out[0].debugText();
    EXPECT_EQ(r.out[0].inner().find("mpris:length")->i64(), 180'000'000);

    r = get(kPlayer, "Position");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, std::vector<Value>{Value::variant(Value(int64_t{5000}))});
    r = get(kRoot, "SupportedMimeTypes");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out[0].inner().strs(), (std::vector<std::string>{"audio/mpeg", "audio/flac"}));

    r = client.call(kName, kPath, kProperties, "GetAll", {Value(kPlayer)});
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    std::vector<std::string> names;
    for (const auto& [k, v] : r.out.at(0).dict()) names.push_back(k);
    // GetAll keeps the order of the table and includes the Quiet and Invalidate properties, since
    // those settings affect only the announcements.
    EXPECT_EQ(names,
              (std::vector<std::string>{"PlaybackStatus", "Metadata", "Volume", "Position", "TrackList", "Art"}));
    EXPECT_EQ(*r.out[0].find("PlaybackStatus"), Value("Stopped"));
    EXPECT_EQ(*r.out[0].find("Volume"), Value(1.0));

    r = client.call(kName, kPath, kProperties, "GetAll", {Value("")});
    ASSERT_TRUE(r.ok);
    // Eight is the two properties of kRoot plus the six of kPlayer.
    EXPECT_EQ(r.out.at(0).dict().size(), 8u);

    struct Case {
        std::string member;
        std::vector<Value> args;
        std::string error, message;
    };
    // The rows separate the kinds of refusal: writing, an unknown property, an unknown interface,
    // a missing argument and an unknown method. The fifth sends one string where Get takes two, so
    // the message has to quote the expected signature "ss".
    const std::vector<Case> refused = {
        {"Set", {Value(kPlayer), Value("Volume"), Value::variant(Value(0.5))},
         "org.freedesktop.DBus.Error.PropertyReadOnly", "property Volume is read-only"},
        {"Get", {Value(kPlayer), Value("Loudness")}, "org.freedesktop.DBus.Error.UnknownProperty", "Loudness"},
        {"Get", {Value("org.example.Nothing"), Value("Volume")}, "org.freedesktop.DBus.Error.UnknownInterface",
         "org.example.Nothing"},
        {"GetAll", {Value("org.example.Nothing")}, "org.freedesktop.DBus.Error.UnknownInterface",
         "org.example.Nothing"},
        {"Get", {Value(kPlayer)}, "org.freedesktop.DBus.Error.InvalidArgs", "expected signature \"ss\""},
        {"Fetch", {}, "org.freedesktop.DBus.Error.UnknownMethod", "Fetch"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.member + " " + c.message);
        r = client.call(kName, kPath, kProperties, c.member, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errorName, c.error);
        // Only a part of the message is required, while the error name above must match exactly,
        // as clients decide by the name.
        EXPECT_NE(r.errorMessage.find(c.message), std::string::npos) << r.errorMessage;
    }
    // The refused Set has left the value at its initial 1.0.
    EXPECT_EQ(player->property(kPlayer, "Volume"), Value(1.0));
}

TEST_F(PlayerObject, ChangesAreAnnouncedPerDeclaration) {
    // The rule names interface and path but no member, so any signal that the Properties interface
    // sends from this object is collected.
    client.subscribe(std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") + kPath + "'");
    // A round trip so the match is in place before anything changes.
    ASSERT_TRUE(get(kPlayer, "Volume").ok);

    player->setProperty(kPlayer, "Position", Value(int64_t{7000}));  // quiet
    // Both changes go out in a single signal, which makes the first entry of want hold two
    // properties.
    player->setProperties(kPlayer, {{"PlaybackStatus", Value("Playing")}, {"Metadata", Value(metadata())}});
    player->setProperty(kPlayer, "PlaybackStatus", Value("Playing"));  // unchanged: nothing to announce
    // Declared Invalidate, so only the name is sent, in the third argument, and clients have to
    // fetch the value themselves.
    player->setProperty(kPlayer, "TrackList", Value(std::vector<std::string>{"/t/1"}));
    player->setProperty(kPlayer, "PlaybackStatus", Value("Paused"));
    // An explicit announcement works for a Quiet property too. Here it names Identity as
    // invalidated, without a value.
    player->emitPropertiesChanged(kRoot, {}, {"Identity"});

    // Signals of one sender arrive in order. If the quiet Position change or the repeated
    // "Playing" were announced, it would take one of the first four places and the comparison
    // below would fail.
    ASSERT_TRUE(client.waitFor([&] { return client.signals.size() >= 4; }));
    using Strings = std::vector<std::string>;
    // Each row holds the three arguments of PropertiesChanged: the interface, the changed
    // properties with their values, and the names of the invalidated ones.
    const std::vector<std::vector<Value>> want = {
        {Value(kPlayer), Value(Dict{{"PlaybackStatus", Value("Playing")}, {"Metadata", Value(metadata())}}),
         Value(Strings{})},
        {Value(kPlayer), Value(Dict{}), Value(Strings{"TrackList"})},
        {Value(kPlayer), Value(Dict{{"PlaybackStatus", Value("Paused")}}), Value(Strings{})},
        {Value(kRoot), Value(Dict{}), Value(Strings{"Identity"})},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& s = client.signals[i];
        EXPECT_EQ(s.member, "PropertiesChanged");
        EXPECT_EQ(s.path, kPath);
        // Stops before indexing when the arguments could not be read, and shows the reason kept by
        // the client.
        ASSERT_EQ(s.args.size(), 3u) << i << " " << s.readError;
        for (size_t a = 0; a < 3; ++a) EXPECT_EQ(s.args[a], want[i][a]) << i << ": " << s.args[a].debugText();
    }
    // Quiet suppresses the signal only; the new value is stored all the same.
    EXPECT_EQ(player->property(kPlayer, "Position"), Value(int64_t{7000}));
}

// busctl reads the properties like any desktop client would.
TEST_F(PlayerObject, ExternalToolsReadProperties) {
    player->setProperty(kPlayer, "Position", Value(int64_t{42}));
    player->setProperty(kPlayer, "Metadata", Value(metadata()));
    // The string ends in a blank, so each command below only appends the property name.
    const std::string base = std::string("busctl --user get-property ") + kName + " " + kPath + " " + kPlayer + " ";
    // The redirect puts busctl's error text into the compared string, so a failure shows its
    // cause. The "x" in front of 42 is the D-Bus type of the value.
    EXPECT_EQ(velmo::testing::runCommand(base + "Position 2>&1"), "x 42\n");
    const std::string meta = velmo::testing::runCommand(base + "Metadata 2>&1");
    // Searching backwards from position 0 is a test for the start of the string: the type, then
    // the number of entries.
    EXPECT_EQ(meta.rfind("a{sv} 6 ", 0), 0u) << meta;
    // The entries are looked up one at a time, so their order in the output does not matter.
    for (const char* part : {"\"mpris:trackid\" o \"/track/12000\"", "\"mpris:length\" x 180000000",
                             "\"xesam:title\" s \"Title\"", "\"xesam:artist\" as 1 \"Artist\""})
        EXPECT_NE(meta.find(part), std::string::npos) << part << " in " << meta;
}

TEST_F(PlayerObject, MethodsTakeMediaPlayerTypes) {
    // The offset is signed: -30'000'000 microseconds means 30 seconds back.
    CallResult r = client.call(kName, kPath, kPlayer, "Seek", {Value(int64_t{-30'000'000})});
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    r = client.call(kName, kPath, kPlayer, "SetPosition", {Value(ObjectPath{"/track/1"}), Value(int64_t{9'000'000})});
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    r = client.call(kName, kPath, "", "Play");
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    // An int32 is not widened to the declared int64. The call is refused before the handler runs,
    // so no "Seek 5" shows up in the list below.
    r = client.call(kName, kPath, kPlayer, "Seek", {Value(int32_t{5})});
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    // Declared, not implemented here.
    EXPECT_EQ(client.call(kName, kPath, kRoot, "Raise").errorName, "org.freedesktop.DBus.Error.UnknownMethod");
    // No waiting is needed: each reply comes after its handler has returned, so the accepted calls
    // are already recorded by now.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"Seek -30000000", "SetPosition /track/1 9000000", "Play"}));
}

// Several objects on one connection, and every value type through a round trip.
TEST_F(PlayerObject, SecondObjectEchoesEveryValueType) {
    // This object joins a connection that is already dispatching. As a local it is gone before
    // TearDown resets the bus it refers to.
    Object echo(*bus,
                ObjectDef{"/org/example/Echo", {{"org.example.Echo", {{"Echo", {{"in", "v"}}, {{"out", "v"}}}}, {}, {}}}});
    // raw passes the argument on whatever it holds, where the handlers above ask for one
    // particular type.
    echo.implement("org.example.Echo", "Echo", [](const Args& a) { return Reply{{a.raw(0)}}; });
    echo.publish();

    // Mixes the nested cases: a variant inside a dictionary value, a dictionary inside a
    // dictionary, and a list with an empty string in it.
    const Dict nested = {{"path", Value(ObjectPath{"/a/b"})},
                         {"len", Value(int64_t{-5})},
                         {"names", Value(std::vector<std::string>{"x", ""})},
                         {"boxed", Value::variant(Value(int32_t{3}))},
                         {"inner", Value(Dict{{"k", Value(uint8_t{255})}})}};
    // The numbers are chosen to reveal a wrong width or sign. For example 4'000'000'000 does not
    // fit an int32, and 18'000'000'000'000'000'000 is above the int64 maximum of about 9.2e18.
    // Empty lists and an empty dictionary check that the element type survives without any
    // elements.
    const std::vector<Value> values = {
        Value("text \xE2\x99\xAB"), Value(""), Value(ObjectPath{"/org/x"}), Value(true), Value(false),
        Value(uint8_t{200}), Value(int16_t{-300}), Value(uint16_t{65535}), Value(int32_t{-7}),
        Value(uint32_t{4'000'000'000u}), Value(int64_t{-9'000'000'000}), Value(uint64_t{18'000'000'000'000'000'000u}),
        Value(-0.125), Value(std::vector<std::string>{}), Value(std::vector<std::string>{"a", "b"}),
        Value(std::vector<double>{0.5, -1, 1e300}), Value(std::vector<double>{}), Value(Dict{}), Value(nested),
        Value::variant(Value("deep")),
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.debugText());
        // The method takes a variant, so each value is wrapped once for the trip; the last one in
        // the list thus travels as a variant inside a variant.
        CallResult r = client.call(kName, "/org/example/Echo", "org.example.Echo", "Echo", {Value::variant(v)});
        ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0], Value::variant(v)) << r.out[0].debugText();
    }
    // The player on the same connection still answers, and each object shows its own table.
    EXPECT_TRUE(get(kPlayer, "Volume").ok);
    CallResult r = client.call(kName, "/org/example/Echo", kIntrospectable, "Introspect");
    ASSERT_TRUE(r.ok);
    // The text sent over the bus must equal the one built locally, and it must not mention the
    // interface of the neighbouring object.
    EXPECT_EQ(r.out[0].str(), echo.introspection());
    EXPECT_EQ(r.out[0].str().find(kPlayer), std::string::npos);
}

TEST_F(PlayerObject, FailedSignalsAreLoggedOncePerFailure) {
    client.subscribe(std::string("type='signal',interface='") + kPlayer + "'");
    // The value has the declared type "o", so it passes the signature check and fails only when
    // its content is put into the message.
    EXPECT_FALSE(player->emitSignal(kPlayer, "Moved", {Value(ObjectPath{"not a path"})}));
    EXPECT_FALSE(player->emitSignal(kPlayer, "Moved", {Value(ObjectPath{"not a path"})}));
    // Two failures in a row give one line, so a signal that keeps failing does not flood the log.
    EXPECT_EQ(LogCapture::count("dbus: signal Moved: "), 1u);
    // A success ends the run of failures, so the next failure is logged again and the count rises
    // to 2.
    EXPECT_TRUE(player->emitSignal(kPlayer, "Moved", {Value(ObjectPath{"/a/path"})}));
    EXPECT_FALSE(player->emitSignal(kPlayer, "Moved", {Value(ObjectPath{"not a path"})}));
    EXPECT_EQ(LogCapture::count("dbus: signal Moved: "), 2u);

    // The arguments are compared with the declaration before sending, and the log line quotes both
    // signatures.
    EXPECT_FALSE(player->emitSignal(kPlayer, "Seeked", {Value(int32_t{1})}));
    EXPECT_EQ(LogCapture::count("dbus: signal Seeked: arguments are \"i\", declared \"x\""), 1u);
    EXPECT_FALSE(player->emitSignal(kPlayer, "Jumped", {}));
    EXPECT_EQ(LogCapture::count("dbus: signal Jumped: not declared"), 1u);

    EXPECT_TRUE(player->emitSignal(kPlayer, "Seeked", {Value(int64_t{1})}));
    // Only the two successful emissions reach the client. Had one of the failed ones gone out, it
    // would have changed the order checked below.
    ASSERT_TRUE(client.waitFor([&] { return client.signals.size() >= 2; }));
    EXPECT_EQ(client.signals[0].member, "Moved");
    EXPECT_EQ(client.signals[0].args, std::vector<Value>{Value(ObjectPath{"/a/path"})});
    EXPECT_EQ(client.signals[1].member, "Seeked");
}

// A failure inside the dispatch callback (here a stored path sd-bus refuses)
// is logged and answered; nothing escapes into sd-bus and the object lives on.
TEST_F(PlayerObject, FailuresWhileAnsweringBecomeErrorReplies) {
    // Accepted because the type fits; the content of the path is not checked here. Art is Quiet,
    // so setting it sends no signal that could fail first.
    player->setProperty(kPlayer, "Art", Value(ObjectPath{"not a path"}));
    CallResult r = get(kPlayer, "Art");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.Failed");
    // The line names the interface, the method and the path, and it is written once for this one
    // failed call.
    EXPECT_EQ(LogCapture::count(std::string("dbus: org.freedesktop.DBus.Properties.Get on ") + kPath + ": "), 1u);
    // GetAll has to send Art together with the others, so one value that cannot be sent fails the
    // whole reply instead of silently dropping the entry.
    r = client.call(kName, kPath, kProperties, "GetAll", {Value(kPlayer)});
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.Failed");
    // The half-built replies have not harmed the object or the connection: a property with a good
    // value still reads normally.
    EXPECT_TRUE(get(kPlayer, "Volume").ok);
}

// Uses a daemon of its own, since the shared one must survive for the rest of the process.
TEST(BusConnection, LossIsLogged) {
    LogCapture log;
    char tmpl[] = "/tmp/velmo-dbus-lost.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X characters in tmpl by now, so this copy holds the real directory
    // name.
    const std::string dir = tmpl;
    const pid_t pid = velmo::testing::startDbusDaemon(dir + "/bus");
    ASSERT_GT(pid, 0);
    {
        // The inner scope closes the connection before its directory is removed below.
        Bus bus("unix:path=" + dir + "/bus");
        bus.start();
        EXPECT_TRUE(bus.connected());
        velmo::testing::stopDbusDaemon(pid);
        EXPECT_TRUE(LogCapture::waitFor("dbus: connection lost: "));
        // Checked without polling, so the connection must already count as lost by the time the
        // log line can be seen.
        EXPECT_FALSE(bus.connected());
        EXPECT_FALSE(bus.emitSignal("/x", "a.B", "Gone", {}));
        // The second failure adds no line, which is why the count below stays at 1.
        EXPECT_FALSE(bus.emitSignal("/x", "a.B", "Gone", {}));
        EXPECT_EQ(LogCapture::count("dbus: signal Gone: "), 1u);
        // With the connection gone, flushing reports failure through its result and does not
        // throw.
        EXPECT_FALSE(bus.flush());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
