#include "service/dbus/service_object.h"

#include "core/error.h"
#include "core/log.h"

#include <systemd/sd-bus.h>
#include <thread>

namespace velmo::dbus {

const std::vector<MemberDef>& methodTable() {
    static const std::vector<MemberDef> t = {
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
    };
    return t;
}

const std::vector<MemberDef>& signalTable() {
    static const std::vector<MemberDef> t = {
        {"trackInfo",
         {{"title", "s"}, {"artist", "s"}, {"album", "s"}, {"artPath", "s"}, {"codec", "s"}, {"sampleRate", "i"},
          {"bitDepth", "i"}, {"duration", "i"}, {"lufs", "d"}},
         {}},
        {"nextTrackInfo", {{"title", "s"}, {"artist", "s"}, {"album", "s"}, {"artPath", "s"}}, {}},
        {"formatInfo", {{"bitrate", "i"}, {"channels", "i"}, {"trackNum", "i"}}, {}},
        {"sinkName", {{"name", "s"}}, {}},
        {"silenceInfo", {{"leadingS", "i"}, {"trailingS", "i"}}, {}},
        {"crossfadeState", {{"spec", "s"}, {"active", "b"}}, {}},
        {"duration", {{"ms", "i"}}, {}},
        {"position", {{"ms", "i"}}, {}},
        {"lufs", {{"value", "d"}}, {}},
        {"bpm", {{"value", "d"}}, {}},
        {"normDB", {{"db", "d"}}, {}},
        {"volume", {{"fraction", "d"}}, {}},
        {"repeatMode", {{"mode", "s"}}, {}},
        {"notice", {{"text", "s"}}, {}},
        {"queueScanState", {{"index", "i"}, {"state", "s"}}, {}},
        {"lyrics", {{"json", "s"}}, {}},
        {"eqSpec", {{"spec", "s"}}, {}},
        {"speedBoost", {{"speedKmh", "d"}, {"boostDB", "d"}, {"hasFix", "b"}}, {}},
        {"skipSilence", {{"enabled", "b"}}, {}},
        {"queueList", {{"json", "s"}}, {}},
        {"queueChanged", {{"current", "i"}}, {}},
        {"playingState", {{"playing", "b"}}, {}},
        {"capabilities",
         {{"canPlay", "b"}, {"canPause", "b"}, {"canNext", "b"}, {"canPrev", "b"}, {"canSeek", "b"}},
         {}},
        {"vizFrame", {{"bands", "ad"}, {"vuL", "d"}, {"vuR", "d"}, {"vuLPeak", "d"}, {"vuRPeak", "d"}}, {}},
    };
    return t;
}

std::string introspectionXML() {
    std::string x =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    x += std::string("  <interface name=\"") + kInterface + "\">\n";
    for (const auto& m : methodTable()) {
        x += std::string("    <method name=\"") + m.name + "\">\n";
        for (const auto& a : m.in)
            x += std::string("      <arg name=\"") + a.name + "\" type=\"" + a.type + "\" direction=\"in\"/>\n";
        for (const auto& a : m.out)
            x += std::string("      <arg name=\"") + a.name + "\" type=\"" + a.type + "\" direction=\"out\"/>\n";
        x += "    </method>\n";
    }
    for (const auto& s : signalTable()) {
        x += std::string("    <signal name=\"") + s.name + "\">\n";
        for (const auto& a : s.in) x += std::string("      <arg name=\"") + a.name + "\" type=\"" + a.type + "\"/>\n";
        x += "    </signal>\n";
    }
    x += "  </interface>\n";
    x += "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n";
    x += "    <method name=\"Introspect\">\n";
    x += "      <arg name=\"out\" type=\"s\" direction=\"out\"/>\n";
    x += "    </method>\n";
    x += "  </interface>\n";
    x += "</node>";
    return x;
}

// Sends the record's signals from the object path to no destination.
class ServiceObject::Sink : public service::SignalSink {
public:
    explicit Sink(Bus& bus) : bus_(bus) {}
    void signal(const std::string& name, const service::SignalArgs& args) override {
        bus_.emitSignal(kObjectPath, kInterface, name, args);
    }

private:
    Bus& bus_;
};

static const MemberDef* findMethod(const std::string& name) {
    for (const auto& m : methodTable())
        if (name == m.name) return &m;
    return nullptr;
}

static std::string inSignature(const MemberDef& m) {
    std::string s;
    for (const auto& a : m.in) s += a.type;
    return s;
}

static int readArgs(sd_bus_message* m, const MemberDef& def, InArgs& out) {
    for (const auto& a : def.in) {
        int r = 0;
        switch (a.type[0]) {
        case 's': {
            const char* v = nullptr;
            r = sd_bus_message_read_basic(m, 's', &v);
            if (r > 0) out.emplace_back(std::string(v ? v : ""));
            break;
        }
        case 'i': {
            int32_t v = 0;
            r = sd_bus_message_read_basic(m, 'i', &v);
            if (r > 0) out.emplace_back(v);
            break;
        }
        case 'b': {
            int v = 0;
            r = sd_bus_message_read_basic(m, 'b', &v);
            if (r > 0) out.emplace_back(v != 0);
            break;
        }
        case 'd': {
            double v = 0;
            r = sd_bus_message_read_basic(m, 'd', &v);
            if (r > 0) out.emplace_back(v);
            break;
        }
        case 'q': {
            uint16_t v = 0;
            r = sd_bus_message_read_basic(m, 'q', &v);
            if (r > 0) out.emplace_back(v);
            break;
        }
        default: return -EINVAL;
        }
        if (r <= 0) return r < 0 ? r : -ENXIO;
    }
    return 0;
}

ServiceObject::ServiceObject(service::dbusService& svc) : svc_(svc) {
    session_ = std::make_unique<Bus>(Bus::Kind::Session);
    try {
        system_ = std::make_unique<Bus>(Bus::Kind::System);
    } catch (const Error& e) {
        logf("dbus: system bus unavailable: {}", e.what());
    }
    session_->addObject(kObjectPath, [this](sd_bus_message* m) { return dispatch(m); });
    uint32_t code = 0;
    try {
        code = session_->requestName(kBusName, 4 /* do not queue */);
    } catch (const Error&) {
        code = 0;
    }
    if (code != 1) {
        session_.reset();
        system_.reset();
        throw Error(std::string("cannot claim dbus name ") + kBusName + " (already running?)");
    }
    sink_ = std::make_unique<Sink>(*session_);
    svc_.addSignalSink(sink_.get());

    implement("IsReady", [this](const InArgs&) { return service::SignalArgs{svc_.IsReady()}; });
    implement("RequestState", [this](const InArgs&) {
        svc_.RequestState();
        return service::SignalArgs{};
    });
    session_->start();
    if (system_) system_->start();
    logf("dbus: {}", kBusName);
}

ServiceObject::~ServiceObject() = default;

void ServiceObject::implement(const std::string& name, MethodFn fn) {
    if (!findMethod(name)) throw Error("dbus: no method " + name + " in the interface");
    std::lock_guard<std::mutex> g(implMu_);
    impl_[name] = std::move(fn);
}

// Runs on the bus thread with the bus lock held.
int ServiceObject::dispatch(sd_bus_message* m) {
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (!member) return 0;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
        std::string xml = introspectionXML();
        return sd_bus_reply_method_return(m, "s", xml.c_str());
    }
    if (iface && std::string(iface) != kInterface) return 0;
    const MemberDef* def = findMethod(member);
    MethodFn fn;
    {
        std::lock_guard<std::mutex> g(implMu_);
        if (def) {
            auto it = impl_.find(member);
            if (it != impl_.end()) fn = it->second;
        }
    }
    if (!fn) return 0;  // the bus answers UnknownMethod
    const char* sig = sd_bus_message_get_signature(m, 1);
    const std::string want = inSignature(*def);
    InArgs args;
    if (std::string(sig ? sig : "") != want || readArgs(m, *def, args) < 0) {
        std::string msg = "Invalid arguments for " + std::string(member) + ": expected signature \"" + want + "\"";
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "%s", msg.c_str());
    }
    // One thread per call: a slow method never holds up the bus or other calls.
    sd_bus_message_ref(m);
    Bus* bus = session_.get();
    std::thread([bus, m, fn = std::move(fn), args = std::move(args)]() {
        service::SignalArgs out;
        std::string error;
        bool failed = false;
        try {
            out = fn(args);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        }
        {
            std::lock_guard<std::recursive_mutex> g(bus->mu());
            if (failed) {
                sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", error.c_str());
            } else {
                sd_bus_message* reply = nullptr;
                if (sd_bus_message_new_method_return(m, &reply) >= 0) {
                    if (appendArgs(reply, out) >= 0) sd_bus_send(nullptr, reply, nullptr);
                    sd_bus_message_unref(reply);
                }
            }
            sd_bus_message_unref(m);
        }
        bus->wake();
    }).detach();
    return 1;
}

std::unique_ptr<ServiceObject> startDbus(service::dbusService& svc) { return std::make_unique<ServiceObject>(svc); }

} // namespace velmo::dbus
