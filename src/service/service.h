#pragma once
// The daemon's one shared state record: the queues into the queue and
// scanner tasks, the settings, and the last value of every state signal so a
// late client can ask for all of it again. Every component reports state
// through the emitters here; each stores under mu, releases it, then sends.
#include "core/channel.h"
#include "core/messages.h"
#include "core/settings.h"
#include "service/sinks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmo::mix {
class outputStream;
class outputClient;
class pipeline;
class source;
} // namespace velmo::mix

namespace velmo::service {

// One consistent copy of the last state: every reader (RequestState, the
// web status, MPRIS Get/GetAll) takes it in one go under the lock instead of
// copying fields by hand.
struct StateSnapshot {
    std::string title, artist, album, artPath, codec;
    int32_t sampleRate = 0, bitDepth = 0, durationMs = 0;
    double lufs = 0;
    int32_t bitrate = 0;
    std::string repeatMode;
    bool canPlay = false, canPause = false, canNext = false, canPrev = false, canSeek = false;
    int32_t silenceLead = 0, silenceTrail = 0;
    std::string xfadeSpec;
    bool xfading = false;
    int32_t positionMs = 0;
    int32_t current = 0;
    std::string lyrics;
    bool playing = false;
    std::string queueList;
    double bpm = 0, normDB = 0, volume = 0;
    size_t queueLength = 0;
    bool skipSilence = false;
};

class dbusService {
public:
    explicit dbusService(Settings* settings) : settings(settings) {}
    dbusService(const dbusService&) = delete;
    dbusService& operator=(const dbusService&) = delete;

    // Sinks may be attached and removed while emitters run. Once
    // removeSignalSink returns, no send to that sink is in progress and none
    // will start, so it may be destroyed. A sink must not add or remove
    // sinks from inside signal().
    void addSignalSink(SignalSink* s);
    void removeSignalSink(SignalSink* s);
    // Set by start-up before any task starts (emitters read them unlocked);
    // absent when that client does not run.
    WebEventSink* SSEHub = nullptr;
    MprisSink* mpris = nullptr;

    // Set once at start-up under mu; absent (nullptr) until then, and
    // methods that find them absent do nothing.
    Chan<QueueCmd>* QueueCmdCh = nullptr;
    Chan<ScanRequest>* ScanReqCh = nullptr;
    Chan<int>* ShutdownCh = nullptr;

    mutable std::mutex mu;
    Settings* settings;  // fields read and written under mu

    // Published by the player, guarded by mu. They keep pointing at the last
    // loop's objects until the next loop replaces them.
    std::shared_ptr<mix::outputStream> stream;
    std::shared_ptr<mix::pipeline> pipe;
    std::shared_ptr<mix::source> activeSource;
    std::shared_ptr<mix::outputClient> paClient;

    // Last state, guarded by mu.
    std::string stTitle, stArtist, stAlbum, stArtPath, stCodec;
    int32_t stSampleRate = 0, stBitDepth = 0, stDuration = 0;
    double stLUFS = 0;
    int32_t stBitrate = 0;
    std::string stRepeatMode;
    bool stCanPlay = false, stCanPause = false, stCanNext = false, stCanPrev = false, stCanSeek = false;
    int32_t stSilenceLead = 0, stSilenceTrail = 0;
    std::string stXfadeSpec;
    bool stXfading = false;
    int32_t stPosition = 0;
    int32_t stCurrent = 0;
    std::string stLyrics;
    bool stPlaying = false;
    std::string stQueueList;
    double stBPM = 0, stNormDB = 0, stVolume = 0;
    std::vector<std::string> stQueuePaths;
    bool stSkipSilence = false;

    // Background work status, guarded by mu.
    int stScanPending = 0;
    int stScanActive = 0;
    std::string stScanCurrent;
    std::string stEnrichPhase;
    std::vector<std::string> stRecentErrors;  // at most 10, oldest first

    void setScanStatus(int pending, int active, const std::string& current);
    void setEnrichPhase(const std::string& phase);
    // Appends "HH:MM:SS message", keeping the 10 latest.
    void addStatusError(const std::string& message);

    StateSnapshot snapshot() const;

    // Methods of the bus interface that are bus-independent.
    bool IsReady() const { return true; }
    void RequestState();
    // Closes ShutdownCh once; later calls do nothing.
    void requestShutdown();

    // Emitters, arguments in signal order.
    void emitTrackInfo(const std::string& title, const std::string& artist, const std::string& album,
                       const std::string& artPath, const std::string& codec, int32_t sampleRate, int32_t bitDepth,
                       int32_t durationMs, double lufs);
    void emitNextTrackInfo(const std::string& title, const std::string& artist, const std::string& album,
                           const std::string& artPath);
    void emitFormatInfo(int32_t bitrate, int32_t channels, int32_t trackNum);
    void emitSilenceInfo(int32_t leadingS, int32_t trailingS);
    void emitCrossfadeState(const std::string& spec, bool active);
    void emitDuration(int32_t ms);
    void emitPosition(int32_t ms);
    // A seek took effect: the new position, and desktop clients told of the jump.
    void emitSeeked(int32_t ms);
    void emitLUFS(double value);
    void emitBPM(double value);
    void emitNormDB(double db);
    void emitVolume(double fraction);
    void emitRepeatMode(const std::string& mode);
    void emitNotice(const std::string& text);
    void emitQueueScanState(int32_t index, const std::string& state);
    void emitSkipSilence(bool enabled);
    void emitPlayingState(bool playing);
    void emitQueueChanged(int32_t current);
    void emitQueueList(const std::string& json);
    void emitLyrics(const std::string& json);
    void emitEQState();
    void emitCapabilities();
    void emitSpeedBoost(double speedKmh, double boostDB, bool hasFix);
    void emitVizFrame(const std::vector<double>& bands, double vuL, double vuR, double vuLPeak, double vuRPeak);
    void setQueuePaths(std::vector<std::string> paths);

    // Sends one signal to every sink (no lock held).
    void sendSignal(const std::string& name, const SignalArgs& args);

private:
    std::shared_mutex sinkMu_;  // shared while sending, exclusive to change the set
    std::vector<SignalSink*> signalSinks_;
};

// The eqSpec text: empty when disabled or flat, else "%dB EQ".
std::string eqStateSpec(bool enabled, const std::vector<EQBandDef>& bands);

// Web address of an art file: "/art?path=" and the query-escaped path.
std::string filePathToWebURL(const std::string& path);

} // namespace velmo::service
