#pragma once
// The operations every client invokes, whatever carries them: the D-Bus
// object, the MPRIS object and the web remote's handlers only translate
// their arguments and replies onto these. None of them changes the queue
// itself: each becomes one queue command. A command waits a moment for room
// in a full command queue and otherwise fails with QueueBusy (the clients
// answer 503 or Failed): none is dropped while its caller hears success.
#include "core/clock.h"
#include "core/error.h"
#include "core/job_pool.h"
#include "core/messages.h"
#include "service/service.h"

#include <cstdint>
#include <string>

namespace velmo::control {

// The command queue had no room for a command within its wait; the command
// was not carried out.
class QueueBusy : public Error {
public:
    using Error::Error;
};

// How long a command waits for room in a full command queue: the queue task
// takes a command in microseconds, so a queue full for this long is stuck.
inline constexpr Duration kCommandWait = std::chrono::milliseconds(1500);

class Control {
public:
    Control(service::dbusService& svc, JobPool& jobs) : svc_(svc), jobs_(jobs) {}
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    service::dbusService& service() { return svc_; }
    JobPool& jobs() { return jobs_; }

    // --- state
    bool IsReady() const { return true; }
    void RequestState() { svc_.RequestState(); }
    service::StateSnapshot snapshot() const { return svc_.snapshot(); }

    // --- transport
    // Pause when the last published state is playing, resume otherwise.
    void PlayPause();
    void Next();
    void Previous();
    void Seek(int64_t ms);
    void PlayAt(int64_t index);
    void Shuffle();
    // Throws velmo::Error("invalid repeat mode") for anything but "off",
    // "one" and "all".
    void SetRepeat(const std::string& mode);
    void ClearOthers();
    void ClearAll();
    void RemoveTrack(int64_t index);
    void MoveTrack(int32_t from, int32_t to);
    // A file, a folder or an M3U playlist (addPathToQueue).
    void AddTrack(const std::string& path);
    // Inserted after the current entry and played at once.
    void PlayTrackNext(const std::string& path);

    // --- stop
    // Shutdown in two halves, so that a bus can send its reply between them:
    // the session position is written first, then the process is asked to end.
    void saveSessionPosition();
    void requestShutdown() { svc_.requestShutdown(); }
    void Shutdown() {
        saveSessionPosition();
        requestShutdown();
    }

    // The setting NoAutoplay; false without settings.
    bool noAutoplay() const;
    // Sends without waiting; false when the command queue is absent or full.
    bool offer(QueueCmd c);
    // Sends, waiting up to wait for room (the transport operations above use
    // commandWait()). Throws QueueBusy when the queue stays full; without a
    // command queue (the daemon is starting or ending) the command has
    // nothing to act on and is dropped.
    void command(QueueCmd c, Duration wait);
    void command(QueueCmd c) { command(std::move(c), commandWait_); }
    // For tests; kCommandWait by default.
    void setCommandWait(Duration d) { commandWait_ = d; }
    Duration commandWait() const { return commandWait_; }

private:
    service::dbusService& svc_;
    JobPool& jobs_;
    Duration commandWait_ = kCommandWait;
};

} // namespace velmo::control
