/*
 * Puts the daemon's control object on the session bus and links it to the shared state record. A
 * fixed table describes the interface; the constructor connects, claims the bus name and attaches
 * a sink that turns the record's signals into bus signals. Method calls travel the other way, from
 * the connection to the functions registered through implement and implementInline. The order is
 * construct, implement, start, and flush before exit. The sink refers to the object, so it has to
 * be detached from the record before either is destroyed.
 */
#include "service/dbus/service_object.h"

#include "core/error.h"
#include "core/log.h"

namespace velmo::dbus {

// Built on the first call and kept until the program ends. The language makes that first call safe
// when threads race for it, and later calls return the same table.
const ObjectDef& velmoObject() {
    // Each argument is a name and a D-Bus type: s string, i int32, q uint16, b boolean, d double,
    // ad array of doubles. A signal's list has to match, in count, order and type, what the
    // emitters in dbusService pass: trackInfo is five s, three i and one d, and emitTrackInfo
    // sends five strings, three int32_t and a double. Change both together.
    static const ObjectDef def{
        kObjectPath,
        {
            {kInterface,
             {
                {"GetOutputInfo", {}, {{"json", "s"}}},
                {"GetBtInfo", {}, {{"json", "s"}}},
                {"SetBtVolume", {{"volume", "q"}}, {}},
                {"BtVolumeUp", {}, {}},
                {"BtVolumeDown", {}, {}},
                {"Shutdown", {}, {}},
                {"IsReady", {}, {{"ready", "b"}}},
                {"RequestState", {}, {}},
                {"PlayPause", {}, {}},
                {"Next", {}, {}},
                {"Previous", {}, {}},
                {"Seek", {{"ms", "i"}}, {}},
                {"GetAlbumTracks", {{"album", "s"}, {"albumKey", "s"}}, {{"json", "s"}}},
                {"PlayAlbumAt", {{"album", "s"}, {"albumKey", "s"}, {"startIndex", "i"}}, {}},
                {"AddAlbumTracks", {{"album", "s"}, {"albumKey", "s"}}, {}},
                {"GetPlaylists", {}, {{"json", "s"}}},
                {"LoadPlaylist", {{"name", "s"}}, {}},
                {"DeletePlaylist", {{"name", "s"}}, {}},
                {"GetAlbums", {}, {{"json", "s"}}},
                {"GetSonridTracks", {}, {{"json", "s"}}},
                {"AddSonridTrack",
                 {{"path", "s"}, {"title", "s"}, {"artist", "s"}, {"album", "s"}, {"trackNum", "i"}, {"duration", "i"}},
                 {}},
                {"GetEnvelope", {{"path", "s"}}, {{"json", "s"}}},
                {"SavePlaylist", {{"name", "s"}}, {}},
                {"GetMusicPaths", {}, {{"json", "s"}}},
                {"Browse", {{"path", "s"}}, {{"json", "s"}}},
                {"SetGPSVolume", {{"enabled", "b"}}, {}},
                {"SetSkipSilence", {{"enabled", "b"}}, {}},
                {"SetEQEnabled", {{"enabled", "b"}}, {}},
                {"GetEQ", {}, {{"json", "s"}}},
                {"SetEQ", {{"json", "s"}}, {}},
                {"GetEQPresets", {}, {{"json", "s"}}},
                {"SaveEQPreset", {{"name", "s"}}, {}},
                {"LoadEQPreset", {{"name", "s"}}, {}},
                {"DeleteEQPreset", {{"name", "s"}}, {}},
                {"GetSystemVolume", {}, {{"fraction", "d"}}},
                {"SetSystemVolume", {{"fraction", "d"}}, {}},
                {"GetVolume", {}, {{"fraction", "d"}}},
                {"SetVolume", {{"fraction", "d"}}, {}},
                {"SetVolumeBoost", {{"db", "d"}}, {}},
                {"GetLocalURL", {}, {{"url", "s"}}},
                {"GetSettings", {}, {{"json", "s"}}},
                {"SetSettings", {{"json", "s"}}, {}},
                {"Shuffle", {}, {}},
                {"SetRepeat", {{"mode", "s"}}, {}},
                {"ClearOthers", {}, {}},
                {"ClearAll", {}, {}},
                {"RemoveTrack", {{"index", "i"}}, {}},
                {"RescanAlbumTags", {{"album", "s"}, {"albumKey", "s"}}, {}},
                {"RescanTrack", {{"path", "s"}}, {}},
                {"MoveTrack", {{"from", "i"}, {"to", "i"}}, {}},
                {"AddTrack", {{"path", "s"}}, {}},
                {"PlayAt", {{"index", "i"}}, {}},
                {"PlayTrackNext", {{"path", "s"}}, {}},
                {"GetStatus", {}, {{"json", "s"}}},
                {"SetTrackHidden", {{"path", "s"}, {"hidden", "i"}}, {}},
                {"SetAlbumHidden", {{"albumKey", "s"}, {"album", "s"}, {"hidden", "i"}}, {}},
             },
             {
                {"trackInfo",
                 {{"title", "s"}, {"artist", "s"}, {"album", "s"}, {"artPath", "s"}, {"codec", "s"},
                  {"sampleRate", "i"}, {"bitDepth", "i"}, {"duration", "i"}, {"lufs", "d"}}},
                {"nextTrackInfo", {{"title", "s"}, {"artist", "s"}, {"album", "s"}, {"artPath", "s"}}},
                {"formatInfo", {{"bitrate", "i"}, {"channels", "i"}, {"trackNum", "i"}}},
                {"sinkName", {{"name", "s"}}},
                {"silenceInfo", {{"leadingS", "i"}, {"trailingS", "i"}}},
                {"crossfadeState", {{"spec", "s"}, {"active", "b"}}},
                {"duration", {{"ms", "i"}}},
                {"position", {{"ms", "i"}}},
                {"lufs", {{"value", "d"}}},
                {"bpm", {{"value", "d"}}},
                {"normDB", {{"db", "d"}}},
                {"volume", {{"fraction", "d"}}},
                {"repeatMode", {{"mode", "s"}}},
                {"notice", {{"text", "s"}}},
                {"queueScanState", {{"index", "i"}, {"state", "s"}}},
                {"lyrics", {{"json", "s"}}},
                {"eqSpec", {{"spec", "s"}}},
                {"speedBoost", {{"speedKmh", "d"}, {"boostDB", "d"}, {"hasFix", "b"}}},
                {"skipSilence", {{"enabled", "b"}}},
                {"queueList", {{"json", "s"}}},
                {"queueChanged", {{"current", "i"}}},
                {"playingState", {{"playing", "b"}}},
                {"capabilities",
                 {{"canPlay", "b"}, {"canPause", "b"}, {"canNext", "b"}, {"canPrev", "b"}, {"canSeek", "b"}}},
                {"vizFrame", {{"bands", "ad"}, {"vuL", "d"}, {"vuR", "d"}, {"vuLPeak", "d"}, {"vuRPeak", "d"}}},
             },
             {}},
            introspectableInterface(),
        }};
    return def;
}

// Rendered from the same table the object is built with, so the XML and the object share one
// definition.
std::string introspectionXML() { return dbus::introspectionXML(velmoObject()); }

// Sends the record's signals from the object path to no destination.
class ServiceObject::Sink : public service::SignalSink {
public:
    // Keeps a reference only, so the object must outlive the sink. ServiceObject declares sink_
    // after object_, which destroys the sink first.
    explicit Sink(Object& obj) : obj_(obj) {}
    // Runs on the thread of whichever emitter called sendSignal, while the sink lock is held
    // shared. Several calls can therefore overlap; the values are gathered in a local vector, so
    // they share nothing here.
    void signal(const std::string& name, const service::SignalArgs& args) override {
        std::vector<Value> values;
        values.reserve(args.size());
        // The visit hands over the argument's own C++ type, which selects the Value constructor
        // and with it the D-Bus type. queueScanState with index 3 and a text becomes an int32 and
        // a string, signature "is", in the order given.
        for (const auto& a : args) std::visit([&](const auto& x) { values.emplace_back(x); }, a);
        obj_.emitSignal(kInterface, name, values);
    }

private:
    Object& obj_;
};

// When this throws, the destructor does not run, so the sink is attached to svc_ only after the
// last step that is expected to fail. A missing session bus ends construction with the bus
// library's error.
ServiceObject::ServiceObject(service::dbusService& svc) : svc_(svc) {
    session_ = std::make_unique<Bus>(Bus::Kind::Session);
    // On failure system_ stays null. start() and flush() test for that, and system() hands the
    // null on to its callers.
    try {
        system_ = std::make_unique<Bus>(Bus::Kind::System);
    } catch (const Error& e) {
        logWarn("dbus: system bus unavailable: {}", e.what());
    }
    object_ = std::make_unique<Object>(*session_, velmoObject());
    uint32_t code = 0;
    try {
        // Without the flag a second daemon would wait in line for the name and take it over later.
        // With it, a name that is already owned is refused at once.
        code = session_->requestName(kBusName, 4 /* do not queue */);
    } catch (const Error&) {
        code = 0;  // any failure means the same to the user: no second daemon
    }
    // In the D-Bus protocol, reply 1 means this connection is now the primary owner. Other
    // replies, and the 0 set above after an error, end in the same exception.
    if (code != 1) {
        // The object goes first because it lives on the session connection. sink_ is still null
        // here, so svc_ holds no pointer into this half-built object.
        object_.reset();
        system_.reset();
        session_.reset();
        throw Error(std::string("cannot claim dbus name ") + kBusName + " (already running?)");
    }
    // From here on emitters on other threads can reach the sink, so object_ must already exist. A
    // daemon that failed to get the name never comes this far.
    sink_ = std::make_unique<Sink>(*object_);
    svc_.addSignalSink(sink_.get());

    // IsReady returns a constant and takes no lock, which is what implementInline asks for.
    // RequestState locks the record and sends a series of signals, so it goes through implement.
    // Its reply is empty: the state itself arrives as signals.
    implementInline("IsReady", [this](const Args&) { return Reply{{svc_.IsReady()}}; });
    implement("RequestState", [this](const Args&) {
        svc_.RequestState();
        return Reply{};
    });
    logf("dbus: {}", kBusName);
}

// removeSignalSink waits for sends in progress and lets no new one start. Without it an emitter
// could call into a sink that is already gone. sink_ is null only if construction did not finish.
ServiceObject::~ServiceObject() {
    if (sink_) svc_.removeSignalSink(sink_.get());
    // Members go in reverse order: the object (waiting for its running
    // calls) before the connections it lives on.
}

void ServiceObject::implement(const std::string& name, MethodFn fn) {
    object_->implement(kInterface, name, std::move(fn));
}

void ServiceObject::implementInline(const std::string& name, MethodFn fn) {
    object_->implementInline(kInterface, name, std::move(fn));
}

// Publishing comes before dispatching, so the first call handled finds the object in place.
// Methods must be implemented before this, since implement throws once the object is published.
void ServiceObject::start() {
    object_->publish();
    session_->start();
    if (system_) system_->start();
}

void ServiceObject::flush() {
    session_->flush();
    if (system_) system_->flush();
}

std::unique_ptr<ServiceObject> startDbus(service::dbusService& svc) { return std::make_unique<ServiceObject>(svc); }

} // namespace velmo::dbus
