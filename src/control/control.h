#pragma once
// The operations every client invokes, whatever carries them: the D-Bus
// object, the MPRIS object and the web remote's handlers only translate
// their arguments and replies onto these. None of them changes the queue
// itself: each becomes one queue command, offered without waiting (a full
// or absent command queue drops it), so a client never waits for the
// queue task.
#include "core/job_pool.h"
#include "core/messages.h"
#include "service/service.h"

#include <cstdint>
#include <string>

namespace velmo::control {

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

private:
    service::dbusService& svc_;
    JobPool& jobs_;
};

} // namespace velmo::control
