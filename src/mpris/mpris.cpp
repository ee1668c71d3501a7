#include "mpris/mpris.h"

#include "core/error.h"

namespace velmo::mpris {

using dbus::Args;
using dbus::Change;
using dbus::Dict;
using dbus::ObjectPath;
using dbus::Reply;
using dbus::Value;

// Builds the table in its stopped state: playback and skip abilities start false and become true
// through the updaters, while CanControl stays true. The signatures must match the Value types
// given beside them, for instance "x" with int64_t and "d" with double, because clients decode by
// signature.
dbus::ObjectDef mprisObject() {
    const auto q = Change::Quiet;
    const auto s = Change::Signal;
    dbus::InterfaceDef root{kRootIface,
                            {{"Raise", {}, {}}, {"Quit", {}, {}}},
                            {},
                            {
                                {"CanQuit", "b", Value(true), q},
                                {"CanRaise", "b", Value(false), q},
                                {"HasTrackList", "b", Value(false), q},
                                {"Identity", "s", Value("VELMO"), q},
                                {"DesktopEntry", "s", Value("daverov-velmo"), q},
                                {"SupportedMimeTypes", "as",
                                 Value(std::vector<std::string>{"audio/mpeg", "audio/flac", "audio/ogg", "audio/opus"}),
                                 q},
                                {"SupportedUriSchemes", "as", Value(std::vector<std::string>{"file"}), q},
                            },
                            false};
    // Times are "x", signed 64-bit microseconds, so Seek can carry a negative offset for going
    // back.
    dbus::InterfaceDef player{kPlayerIface,
                              {
                                  {"Play", {}, {}},
                                  {"Pause", {}, {}},
                                  {"PlayPause", {}, {}},
                                  {"Stop", {}, {}},
                                  {"Next", {}, {}},
                                  {"Previous", {}, {}},
                                  {"Seek", {{"Offset", "x"}}, {}},
                                  {"SetPosition", {{"TrackId", "o"}, {"Position", "x"}}, {}},
                                  {"OpenUri", {{"Uri", "s"}}, {}},
                              },
                              {{"Seeked", {{"Position", "x"}}}},
                              {
                                  {"PlaybackStatus", "s", Value("Stopped"), s},
                                  {"LoopStatus", "s", Value("None"), q},
                                  {"Rate", "d", Value(1.0), q},
                                  {"Shuffle", "b", Value(false), q},
                                  {"Metadata", "a{sv}", Value(Dict{}), s},
                                  {"Volume", "d", Value(1.0), s},
                                  // Read when asked; never announced, as clients
                                  // expect of a position that moves all the time.
                                  {"Position", "x", Value(int64_t{0}), q},
                                  {"MinimumRate", "d", Value(1.0), q},
                                  {"MaximumRate", "d", Value(1.0), q},
                                  {"CanGoNext", "b", Value(false), s},
                                  {"CanGoPrevious", "b", Value(false), s},
                                  {"CanPlay", "b", Value(false), s},
                                  {"CanPause", "b", Value(false), s},
                                  {"CanSeek", "b", Value(false), s},
                                  {"CanControl", "b", Value(true), q},
                              },
                              false};
    return {kPath, {dbus::introspectableInterface(), std::move(root), std::move(player)}};
}

// The object exists but is not yet published here, so no call can arrive before its handlers are
// in place.
mprisService::mprisService(dbus::Bus& bus, control::Control& ctl)
    : ctl_(ctl), object_(std::make_unique<dbus::Object>(bus, mprisObject())) {
    implementMethods();
}

mprisService::~mprisService() = default;

void mprisService::implementMethods() {
    control::Control* c = &ctl_;
    auto& o = *object_;
    // A command the queue cannot take within a moment answers Failed rather
    // than a success for something that did not happen.
    auto cmd = [c](int32_t type) {
        return [c, type](const Args&) {
            c->command({type, {}});
            return Reply{};
        };
    };
    o.implement(kRootIface, "Raise", [](const Args&) { return Reply{}; });
    // Ends the daemon exactly as the control interface's Shutdown: the
    // position is saved, the reply goes out, then the process is asked to end.
    o.implement(kRootIface, "Quit", [c](const Args&) {
        c->saveSessionPosition();
        Reply r;
        r.afterSent = [c] { c->requestShutdown(); };
        return r;
    });
    o.implement(kPlayerIface, "Play", cmd(QueueCmdResume));
    o.implement(kPlayerIface, "Pause", cmd(QueueCmdPause));
    o.implement(kPlayerIface, "PlayPause", [c](const Args&) {
        c->PlayPause();
        return Reply{};
    });
    o.implement(kPlayerIface, "Stop", cmd(QueueCmdClear));
    o.implement(kPlayerIface, "Next", cmd(QueueCmdNext));
    o.implement(kPlayerIface, "Previous", cmd(QueueCmdPrev));
    o.implement(kPlayerIface, "Seek", [c](const Args& a) {
        int64_t pos;
        {
            std::lock_guard<std::mutex> g(c->service().mu);
            pos = c->service().stPosition;
        }
        // Microseconds to milliseconds, truncated toward zero (C++ division).
        int64_t to = pos + a.i64(0) / 1000;
        if (to < 0) to = 0;
        c->command({QueueCmdSeek, to});
        return Reply{};
    });
    // The track id is not checked: a client holding a stale id still seeks.
    o.implement(kPlayerIface, "SetPosition", [c](const Args& a) {
        c->command({QueueCmdSeek, a.i64(1) / 1000});
        return Reply{};
    });
    o.implement(kPlayerIface, "OpenUri", [](const Args&) { return Reply{}; });
}

void mprisService::setMetadata(const std::string& title, const std::string& artist, const std::string& album,
                               const std::string& artUrl, int32_t durationMs) {
    int64_t no;
    {
        // Tags, cover and analysis may arrive for the playing track after it
        // started; only another track (or a stop in between) gets a new id.
        std::lock_guard<std::mutex> g(trackMu_);
        // The NUL separators keep field borders distinct, so "ab" with "c" differs from "a" with
        // "bc". They also mean a key is never empty, which leaves the empty string free to mean
        // that no track is set. The cover is left out, so a cover arriving late keeps the id.
        std::string key = title + '\0' + artist + '\0' + album + '\0' + std::to_string(durationMs);
        if (key != trackKey_ || trackKey_.empty()) {
            // Counts up before use, so the first track is /track/1.
            ++trackNo_;
            trackKey_ = std::move(key);
        }
        // Copied under the lock so that the dictionary can be built and sent without holding it.
        no = trackNo_;
    }
    // The length is widened before multiplying: a 36 minute track is 2160000 ms, and times 1000
    // that no longer fits in 32 bits. The artist is wrapped in a list because xesam:artist is
    // defined as a list of strings.
    Dict md = {
        {"mpris:trackid", Value(ObjectPath{"/track/" + std::to_string(no)})},
        {"mpris:length", Value(static_cast<int64_t>(durationMs) * 1000)},
        {"xesam:title", Value(title)},
        {"xesam:artist", Value(std::vector<std::string>{artist})},
        {"xesam:album", Value(album)},
    };
    // With no cover the key is left out rather than sent empty.
    if (!artUrl.empty()) md.emplace_back("mpris:artUrl", Value(artUrl));
    // CanGoNext is not set here, since it depends on the queue and comes through setCanGoNext.
    object_->setProperties(kPlayerIface, {{"Metadata", Value(std::move(md))},
                                          {"CanPlay", Value(true)},
                                          {"CanPause", Value(true)},
                                          {"CanSeek", Value(true)},
                                          {"CanGoPrevious", Value(true)}});
}

void mprisService::setPlaybackStatus(const std::string& status) {
    // A status other than "Stopped" or "Playing" ends up as "Paused".
    if (status == "Stopped")
        updateStopped();
    else
        updatePlaybackStatus(status == "Playing");
}

// Both states allow play, pause and seek, which restores what updateStopped took away.
// CanGoPrevious is not restored here but by setMetadata.
void mprisService::updatePlaybackStatus(bool playing) {
    object_->setProperties(kPlayerIface, {{"PlaybackStatus", Value(playing ? "Playing" : "Paused")},
                                          {"CanPlay", Value(true)},
                                          {"CanPause", Value(true)},
                                          {"CanSeek", Value(true)}});
}

// Puts these properties back to their initial table values; Volume and Position keep theirs.
void mprisService::updateStopped() {
    {
        // Whatever plays next is another track to the desktop.
        std::lock_guard<std::mutex> g(trackMu_);
        // The number itself is not reset, so playing the same track again after a stop gets a
        // fresh id and not an old one.
        trackKey_.clear();
    }
    object_->setProperties(kPlayerIface, {{"PlaybackStatus", Value("Stopped")},
                                          {"CanPlay", Value(false)},
                                          {"CanPause", Value(false)},
                                          {"CanSeek", Value(false)},
                                          {"CanGoNext", Value(false)},
                                          {"CanGoPrevious", Value(false)},
                                          {"Metadata", Value(Dict{})}});
}

// A stop also clears this flag, so it stays false until the next call here.
void mprisService::setCanGoNext(bool canGoNext) { object_->setProperty(kPlayerIface, "CanGoNext", Value(canGoNext)); }

// Widened before multiplying, as for the track length: 61500 ms is stored as 61500000.
void mprisService::setPosition(int32_t ms) {
    object_->setProperty(kPlayerIface, "Position", Value(static_cast<int64_t>(ms) * 1000));
}

// Tells clients of a jump they could not work out from elapsed time. It leaves the Position
// property alone; setPosition updates that.
void mprisService::seeked(int32_t ms) {
    object_->emitSignal(kPlayerIface, "Seeked", {Value(static_cast<int64_t>(ms) * 1000)});
}

std::unique_ptr<mprisService> startMPRIS(dbus::Bus& bus, control::Control& ctl) {
    // A reply of 1 means this connection is now the name's primary owner; with any other reply no
    // object is created.
    try {
        // 4: do not queue. Another player instance keeps its name, and this
        // one runs without desktop controls.
        if (bus.requestName(kBusName, 4) != 1) return nullptr;
        auto m = std::make_unique<mprisService>(bus, ctl);
        // Comes last because clients may call as soon as the object is visible.
        m->object().publish();
        return m;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace velmo::mpris
