#pragma once
// The records that travel on the queues between tasks. The numeric kinds are
// the interface between the tasks and never change.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velmo {

struct TrackTags;   // core/track_tags.h
struct ScanResult;  // analysis results (scanner)

// One queue entry, shared by reference between the queue, the player and
// background jobs. Path never changes. Tags and Scan are replaced as whole
// references (atomically: the player reads them while the queue task stores
// a new analysis), never changed in place.
struct TrackInfo {
    TrackInfo() = default;
    explicit TrackInfo(std::string path) : Path(std::move(path)) {}

    std::string Path;
    std::atomic<std::shared_ptr<const TrackTags>> Tags;
    std::atomic<std::shared_ptr<const ScanResult>> Scan;
    std::string ScanErr;  // only on results made by the scanner
    int ScanErrno = 0;    // the errno behind ScanErr, 0 when none (a format error)
};
using TrackRef = std::shared_ptr<TrackInfo>;

enum QueueCmdType : int32_t {
    QueueCmdAdd = 0,
    QueueCmdRemove = 1,
    QueueCmdMove = 2,
    QueueCmdShuffle = 3,
    QueueCmdPlayAt = 4,
    QueueCmdNext = 5,
    QueueCmdPrev = 6,
    QueueCmdClear = 7,
    QueueCmdClearOthers = 8,
    QueueCmdPause = 9,
    QueueCmdResume = 10,
    QueueCmdSeek = 11,
    QueueCmdSetVolume = 12,
    QueueCmdSpeedBoost = 13,
    QueueCmdSetRepeat = 14,
    QueueCmdSavePos = 15,
    QueueCmdRestorePos = 16,
    QueueCmdPlayNext = 17,
};

struct MoveArgs {
    int From = 0;
    int To = 0;
    bool operator==(const MoveArgs&) const = default;
};

struct RestorePosArgs {
    int Current = 0;
    int64_t PositionMs = 0;
    bool operator==(const RestorePosArgs&) const = default;
};

// A payload of the wrong alternative for its kind is ignored by the queue.
using QueuePayload = std::variant<std::monostate, std::string, int64_t, double, MoveArgs, RestorePosArgs>;

struct QueueCmd {
    int32_t Type = QueueCmdAdd;
    QueuePayload Payload;
    bool RestoreSession = false;
    bool NoAutoplay = false;
};

enum PlayerCmdType : int32_t {
    PlayerCmdPlay = 0,
    PlayerCmdPause = 1,
    PlayerCmdResume = 2,
    PlayerCmdSeek = 3,
    PlayerCmdStop = 4,
    PlayerCmdSetNext = 5,
    PlayerCmdScanResult = 6,
    PlayerCmdVolume = 7,
    PlayerCmdSpeedBoost = 8,
};

struct PlayArgs {
    TrackRef Current;
    TrackRef Next;
    bool StartPaused = false;
    int64_t StartMs = 0;
};

using PlayerPayload = std::variant<std::monostate, PlayArgs, int64_t, TrackRef, std::shared_ptr<const ScanResult>, double>;

struct PlayerCmd {
    int32_t Type = PlayerCmdPlay;
    PlayerPayload Payload;
};

enum PlayerEventType : int32_t {
    PlayerEvtNeedNext = 0,
    PlayerEvtNextStarted = 1,
    PlayerEvtFinished = 2,
    PlayerEvtPosition = 3,
};

struct PlayerEvent {
    PlayerEvent() = default;
    PlayerEvent(int32_t type, int64_t payload = 0, TrackRef track = nullptr)
        : Type(type), Payload(payload), Track(std::move(track)) {}
    int32_t Type = PlayerEvtNeedNext;
    int64_t Payload = 0;  // position in ms for PlayerEvtPosition
    // PlayerEvtNextStarted: the track the player went on with. The queue may
    // have sent another next while the fade ran; this one is what plays.
    TrackRef Track;
};

struct ScanRequest {
    std::string Path;
    int32_t Priority = 0;
};

} // namespace velmo
