/*
 * Stores the daemon's last known state and passes changes on to the bus sinks, the web event
 * stream and the MPRIS client. An emitter typically stores its values under mu, releases the lock,
 * calls sendSignal, and then tells SSEHub and mpris if they are present. Emitters that change the
 * queue position, play state, repeat mode or duration finish with emitCapabilities, which works
 * out again which controls are usable. RequestState replays the stored values from one snapshot.
 * No send happens with mu held, so a receiver may read the record.
 */
#include "service/service.h"

#include "core/text.h"

#include <ctime>

namespace velmo::service {

// The pointer is not owned. Adding the same sink twice would deliver each signal to it twice.
void dbusService::addSignalSink(SignalSink* s) {
    std::unique_lock<std::shared_mutex> g(sinkMu_);
    signalSinks_.push_back(s);
}

// Erases all entries equal to s, and does nothing for an unknown pointer. The exclusive lock is
// granted only when no sendSignal is running; a sink calling this from inside signal() would wait
// for itself.
void dbusService::removeSignalSink(SignalSink* s) {
    std::unique_lock<std::shared_mutex> g(sinkMu_);
    std::erase(signalSinks_, s);
}

// The shared lock lets several emitters send at once. It is held through the whole loop, so a slow
// sink also delays adding and removing sinks. Callers must have released mu: a sink that called
// snapshot() would otherwise lock it twice.
void dbusService::sendSignal(const std::string& name, const SignalArgs& args) {
    std::shared_lock<std::shared_mutex> g(sinkMu_);
    for (SignalSink* s : signalSinks_) s->signal(name, args);
}

// The pointer is read under mu but the channel is closed after the lock is released, so a task
// woken by the close can take mu at once. Before start-up has set the channel, this does nothing.
void dbusService::requestShutdown() {
    Chan<int>* ch;
    {
        std::lock_guard<std::mutex> g(mu);
        ch = ShutdownCh;
    }
    if (ch) ch->close();  // closing twice is harmless
}

// An empty title means that no track is loaded: MPRIS is then told "Stopped" instead of receiving
// metadata, and RequestState leaves out the track signals.
void dbusService::emitTrackInfo(const std::string& title, const std::string& artist, const std::string& album,
                                const std::string& artPath, const std::string& codec, int32_t sampleRate,
                                int32_t bitDepth, int32_t durationMs, double lufs) {
    {
        std::lock_guard<std::mutex> g(mu);
        stTitle = title;
        stArtist = artist;
        stAlbum = album;
        stArtPath = artPath;
        stCodec = codec;
        stSampleRate = sampleRate;
        stBitDepth = bitDepth;
        stDuration = durationMs;
        stLUFS = lufs;
    }
    sendSignal("trackInfo", {title, artist, album, artPath, codec, sampleRate, bitDepth, durationMs, lufs});
    if (SSEHub) {
        // Every event of the stream writes its keys in alphabetical order.
        json::Value ev = json::Value::object();
        // Web clients get the art as a URL of the web server, while the bus signal above carries
        // the path as given. The event has no bitDepth.
        ev.set("album", album)
            .set("artPath", filePathToWebURL(artPath))
            .set("artist", artist)
            .set("codec", codec)
            .set("duration", durationMs)
            .set("lufs", lufs)
            .set("sampleRate", sampleRate)
            .set("title", title);
        SSEHub->send("track", ev);
    }
    if (mpris) {
        if (!title.empty())
            mpris->setMetadata(title, artist, album, artPath, durationMs);
        else
            mpris->setPlaybackStatus("Stopped");
    }
    // The new duration decides canSeek, so the flags are worked out after it is stored.
    emitCapabilities();
}

// Not stored, so RequestState does not repeat it. An empty title means there is no next track and
// turns off the MPRIS next control.
void dbusService::emitNextTrackInfo(const std::string& title, const std::string& artist, const std::string& album,
                                    const std::string& artPath) {
    sendSignal("nextTrackInfo", {title, artist, album, artPath});
    if (mpris) mpris->setCanGoNext(!title.empty());
}

// Only the bitrate is kept; the other two are passed on, and RequestState sends 0 in their places.
void dbusService::emitFormatInfo(int32_t bitrate, int32_t channels, int32_t trackNum) {
    {
        std::lock_guard<std::mutex> g(mu);
        stBitrate = bitrate;
    }
    sendSignal("formatInfo", {bitrate, channels, trackNum});
}

void dbusService::emitSilenceInfo(int32_t leadingS, int32_t trailingS) {
    {
        std::lock_guard<std::mutex> g(mu);
        stSilenceLead = leadingS;
        stSilenceTrail = trailingS;
    }
    sendSignal("silenceInfo", {leadingS, trailingS});
}

void dbusService::emitCrossfadeState(const std::string& spec, bool active) {
    {
        std::lock_guard<std::mutex> g(mu);
        stXfadeSpec = spec;
        stXfading = active;
    }
    sendSignal("crossfadeState", {spec, active});
}

// For a duration that becomes known apart from the track info. A value of 0 turns canSeek off.
void dbusService::emitDuration(int32_t ms) {
    {
        std::lock_guard<std::mutex> g(mu);
        stDuration = ms;
    }
    sendSignal("duration", {ms});
    emitCapabilities();
}

void dbusService::emitPosition(int32_t ms) {
    {
        std::lock_guard<std::mutex> g(mu);
        stPosition = ms;
    }
    sendSignal("position", {ms});
    if (SSEHub) SSEHub->send("position", json::Value::object().set("ms", ms));
    if (mpris) mpris->setPosition(ms);
}

// The position is stored and sent first, so a client that reacts to the jump finds the new value.
void dbusService::emitSeeked(int32_t ms) {
    emitPosition(ms);
    if (mpris) mpris->seeked(ms);
}

// Sends without storing: the lufs in a snapshot is the one given to emitTrackInfo.
void dbusService::emitLUFS(double value) { sendSignal("lufs", {value}); }

void dbusService::emitBPM(double value) {
    {
        std::lock_guard<std::mutex> g(mu);
        stBPM = value;
    }
    sendSignal("bpm", {value});
}

void dbusService::emitNormDB(double db) {
    {
        std::lock_guard<std::mutex> g(mu);
        stNormDB = db;
    }
    sendSignal("normDB", {db});
}

void dbusService::emitVolume(double fraction) {
    {
        std::lock_guard<std::mutex> g(mu);
        stVolume = fraction;
    }
    sendSignal("volume", {fraction});
}

void dbusService::emitRepeatMode(const std::string& mode) {
    {
        std::lock_guard<std::mutex> g(mu);
        stRepeatMode = mode;
    }
    sendSignal("repeatMode", {mode});
    emitCapabilities();
}

void dbusService::emitNotice(const std::string& text) { sendSignal("notice", {text}); }

void dbusService::emitQueueScanState(int32_t index, const std::string& state) {
    sendSignal("queueScanState", {index, state});
}

void dbusService::emitSkipSilence(bool enabled) {
    {
        std::lock_guard<std::mutex> g(mu);
        stSkipSilence = enabled;
    }
    sendSignal("skipSilence", {enabled});
}

// The title is checked under the same lock that stores the flag, so both belong to one moment.
// When not playing, a loaded track gives "Paused" and an empty title gives "Stopped".
void dbusService::emitPlayingState(bool playing) {
    bool hasTitle;
    {
        std::lock_guard<std::mutex> g(mu);
        stPlaying = playing;
        hasTitle = !stTitle.empty();
    }
    sendSignal("playingState", {playing});
    if (SSEHub) SSEHub->send("playing", json::Value::object().set("playing", playing));
    if (mpris) mpris->setPlaybackStatus(playing ? "Playing" : (hasTitle ? "Paused" : "Stopped"));
    emitCapabilities();
}

void dbusService::emitQueueChanged(int32_t current) {
    {
        std::lock_guard<std::mutex> g(mu);
        stCurrent = current;
    }
    sendSignal("queueChanged", {current});
    emitCapabilities();
}

// The text is already serialized and goes out as one server-sent event. It must not contain a line
// break, because a newline ends the data line and the blank line ends the event. Call
// setQueuePaths first: emitCapabilities counts those paths, not the entries in json.
void dbusService::emitQueueList(const std::string& json) {
    {
        std::lock_guard<std::mutex> g(mu);
        stQueueList = json;
    }
    sendSignal("queueList", {json});
    if (SSEHub) SSEHub->sendRaw("event: queue\ndata: " + json + "\n\n");
    emitCapabilities();
}

// As with the queue list, json has to be a single line.
void dbusService::emitLyrics(const std::string& json) {
    {
        std::lock_guard<std::mutex> g(mu);
        stLyrics = json;
    }
    sendSignal("lyrics", {json});
    if (SSEHub) SSEHub->sendRaw("event: lyrics\ndata: " + json + "\n\n");
}

// Reads the live settings rather than a stored copy, so settings must not be null. The bands are
// copied so that the text is built and sent without the lock.
void dbusService::emitEQState() {
    bool enabled;
    std::vector<EQBandDef> bands;
    {
        std::lock_guard<std::mutex> g(mu);
        enabled = settings->EQEnabled;
        bands = settings->EQBands;
    }
    sendSignal("eqSpec", {eqStateSpec(enabled, bands)});
}

// Derives the flags from the record and stores them under the same lock, so a snapshot never sees
// half of them changed. canPlay and canPause are never both true. An empty queue turns off play,
// next and previous, whatever the repeat mode.
void dbusService::emitCapabilities() {
    bool canPlay, canPause, canNext, canPrev, canSeek;
    {
        std::lock_guard<std::mutex> g(mu);
        const auto n = static_cast<int32_t>(stQueuePaths.size());
        canPlay = n > 0 && !stPlaying;
        canPause = stPlaying;
        // With 3 tracks and stCurrent 2, 2 < 2 is false, so next needs a repeat mode that is set
        // and not "off". With stCurrent 1 next is available in any mode.
        canNext = n > 0 && (stCurrent < n - 1 || (!stRepeatMode.empty() && stRepeatMode != "off"));
        canPrev = n > 0;
        canSeek = stDuration > 0;
        stCanPlay = canPlay;
        stCanPause = canPause;
        stCanNext = canNext;
        stCanPrev = canPrev;
        stCanSeek = canSeek;
    }
    sendSignal("capabilities", {canPlay, canPause, canNext, canPrev, canSeek});
    if (SSEHub) {
        // Alphabetical, as every event of the stream; the signal above keeps
        // its own argument order.
        json::Value ev = json::Value::object();
        ev.set("canNext", canNext)
            .set("canPause", canPause)
            .set("canPlay", canPlay)
            .set("canPrev", canPrev)
            .set("canSeek", canSeek);
        SSEHub->send("capabilities", ev);
    }
}

void dbusService::emitSpeedBoost(double speedKmh, double boostDB, bool hasFix) {
    sendSignal("speedBoost", {speedKmh, boostDB, hasFix});
}

// Not stored, so RequestState does not replay frames.
void dbusService::emitVizFrame(const std::vector<double>& bands, double vuL, double vuR, double vuLPeak,
                               double vuRPeak) {
    sendSignal("vizFrame", {bands, vuL, vuR, vuLPeak, vuRPeak});
}

// Sends nothing, and the capability flags keep their old values until the next emitCapabilities.
// Call it before emitQueueList or emitQueueChanged, which both run that.
void dbusService::setQueuePaths(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> g(mu);
    stQueuePaths = std::move(paths);
}

// One lock covers all the copies, so no emitter can store between two fields. Of the queue paths
// only the count is taken. A new state field has to be added here as well to reach the readers.
StateSnapshot dbusService::snapshot() const {
    StateSnapshot s;
    std::lock_guard<std::mutex> g(mu);
    s.title = stTitle;
    s.artist = stArtist;
    s.album = stAlbum;
    s.artPath = stArtPath;
    s.codec = stCodec;
    s.sampleRate = stSampleRate;
    s.bitDepth = stBitDepth;
    s.durationMs = stDuration;
    s.lufs = stLUFS;
    s.bitrate = stBitrate;
    s.repeatMode = stRepeatMode;
    s.canPlay = stCanPlay;
    s.canPause = stCanPause;
    s.canNext = stCanNext;
    s.canPrev = stCanPrev;
    s.canSeek = stCanSeek;
    s.silenceLead = stSilenceLead;
    s.silenceTrail = stSilenceTrail;
    s.xfadeSpec = stXfadeSpec;
    s.xfading = stXfading;
    s.positionMs = stPosition;
    s.current = stCurrent;
    s.lyrics = stLyrics;
    s.playing = stPlaying;
    s.queueList = stQueueList;
    s.bpm = stBPM;
    s.normDB = stNormDB;
    s.volume = stVolume;
    s.queueLength = stQueuePaths.size();
    s.skipSilence = stSkipSilence;
    return s;
}

// Works from one snapshot, so the signals agree with each other even if an emitter runs meanwhile.
// They go to every attached sink, not just to the client that asked; the web stream and MPRIS are
// not involved.
void dbusService::RequestState() {
    const StateSnapshot s = snapshot();
    if (!s.title.empty()) {
        sendSignal("trackInfo",
                   {s.title, s.artist, s.album, s.artPath, s.codec, s.sampleRate, s.bitDepth, s.durationMs, s.lufs});
        sendSignal("formatInfo", {s.bitrate, int32_t{0}, int32_t{0}});
        // The record keeps no sink name, so an empty string fills the signal's one argument.
        sendSignal("sinkName", {std::string()});
        sendSignal("duration", {s.durationMs});
        sendSignal("silenceInfo", {s.silenceLead, s.silenceTrail});
        sendSignal("crossfadeState", {s.xfadeSpec, s.xfading});
        sendSignal("position", {s.positionMs});
        sendSignal("playingState", {s.playing});
        sendSignal("bpm", {s.bpm});
        sendSignal("normDB", {s.normDB});
        sendSignal("skipSilence", {s.skipSilence});
        sendSignal("volume", {s.volume});
        // Empty until a mode has been reported, and then there is nothing to repeat.
        if (!s.repeatMode.empty()) sendSignal("repeatMode", {s.repeatMode});
    }
    if (!s.queueList.empty()) sendSignal("queueList", {s.queueList});
    if (!s.lyrics.empty()) sendSignal("lyrics", {s.lyrics});
    // Outside the title check, because the equalizer settings exist without a track.
    emitEQState();
    sendSignal("capabilities", {s.canPlay, s.canPause, s.canNext, s.canPrev, s.canSeek});
}

void dbusService::setScanStatus(int pending, int active, const std::string& current) {
    std::lock_guard<std::mutex> g(mu);
    stScanPending = pending;
    stScanActive = active;
    stScanCurrent = current;
}

void dbusService::setEnrichPhase(const std::string& phase) {
    std::lock_guard<std::mutex> g(mu);
    stEnrichPhase = phase;
}

// The time is formatted before locking, to keep the lock short. localtime_r fills a local struct,
// so threads do not share a buffer, and the 8 characters of the stamp and its terminator fit in
// 16.
void dbusService::addStatusError(const std::string& message) {
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::lock_guard<std::mutex> g(mu);
    stRecentErrors.push_back(std::string(stamp) + " " + message);
    // Each call adds one entry, so removing one from the front is enough: the 11th message pushes
    // out the oldest.
    if (stRecentErrors.size() > 10) stRecentErrors.erase(stRecentErrors.begin());
}

// Flat bands count too once one band has a gain: 10 bands with a single one at 3 give "10B EQ". If
// all gains are 0, or there are no bands, the text is empty.
std::string eqStateSpec(bool enabled, const std::vector<EQBandDef>& bands) {
    if (!enabled) return {};
    bool any = false;
    for (const auto& b : bands)
        if (b.Gain != 0) any = true;
    if (!any) return {};
    return std::to_string(bands.size()) + "B EQ";
}

std::string filePathToWebURL(const std::string& path) {
    std::string p = path;
    if (p.rfind("file://", 0) == 0) p = p.substr(7);
    if (p.empty()) return {};
    // Escaping keeps characters such as & and # in a file name from ending the path parameter
    // early.
    return "/art?path=" + queryEscape(p);
}

} // namespace velmo::service
