/*
 * Binds the D-Bus transport methods to handlers that turn a call into a queue command, a path to
 * add or a shutdown, and return an empty reply. Playback state is copied under the service mutex,
 * which is released before anything is sent or written. The handlers keep a pointer to the
 * service, so it must outlive the object they are registered on.
 */
#include "app/transport_methods.h"

#include "queue/add_path.h"
#include "queue/session.h"

namespace velmo::app {

using dbus::InArgs;
using service::SignalArgs;

void registerTransportMethods(dbus::ServiceObject& obj, service::dbusService& svc) {
    auto s = &svc;
    // The result of the offer is discarded, so the client gets the same reply whatever became of
    // the command.
    auto cmd = [s](int32_t type, QueuePayload p = {}) { queue::offerQueueCmd(*s, QueueCmd{type, std::move(p)}); };
    // Widens the argument so that positions and indices travel as int64_t in the payload. std::get
    // throws when the argument holds another type, so the method's declared signature must have an
    // int32 here.
    auto i64 = [](const InArgs& a, size_t i) { return static_cast<int64_t>(std::get<int32_t>(a[i])); };
    auto str = [](const InArgs& a, size_t i) { return std::get<std::string>(a[i]); };

    obj.implement("Shutdown", [s](const InArgs&) {
        int current;
        int64_t pos;
        {
            std::lock_guard<std::mutex> g(s->mu);
            current = s->stCurrent;
            pos = s->stPosition;
        }
        // The position is written before the stop is requested, because the process may end at any
        // moment after that.
        queue::writeSessionPos(current, pos);
        s->requestShutdown();
        return SignalArgs{};
    });
    obj.implement("PlayPause", [s, cmd](const InArgs&) {
        bool playing;
        {
            std::lock_guard<std::mutex> g(s->mu);
            playing = s->stPlaying;
        }
        cmd(playing ? QueueCmdPause : QueueCmdResume);
        return SignalArgs{};
    });
    obj.implement("Next", [cmd](const InArgs&) {
        cmd(QueueCmdNext);
        return SignalArgs{};
    });
    obj.implement("Previous", [cmd](const InArgs&) {
        cmd(QueueCmdPrev);
        return SignalArgs{};
    });
    obj.implement("Seek", [cmd, i64](const InArgs& a) {
        cmd(QueueCmdSeek, i64(a, 0));
        return SignalArgs{};
    });
    obj.implement("Shuffle", [cmd](const InArgs&) {
        cmd(QueueCmdShuffle);
        return SignalArgs{};
    });
    obj.implement("SetRepeat", [cmd, str](const InArgs& a) {
        const std::string mode = str(a, 0);
        // Checked before queueing, while the caller can still be told. The match is exact: "all"
        // passes, "All" is refused.
        if (mode != "off" && mode != "one" && mode != "all") throw dbus::MethodError("invalid repeat mode");
        cmd(QueueCmdSetRepeat, mode);
        return SignalArgs{};
    });
    obj.implement("ClearOthers", [cmd](const InArgs&) {
        cmd(QueueCmdClearOthers);
        return SignalArgs{};
    });
    obj.implement("ClearAll", [cmd](const InArgs&) {
        cmd(QueueCmdClear);
        return SignalArgs{};
    });
    obj.implement("RemoveTrack", [cmd, i64](const InArgs& a) {
        cmd(QueueCmdRemove, i64(a, 0));
        return SignalArgs{};
    });
    obj.implement("MoveTrack", [cmd](const InArgs& a) {
        cmd(QueueCmdMove, MoveArgs{std::get<int32_t>(a[0]), std::get<int32_t>(a[1])});
        return SignalArgs{};
    });
    obj.implement("AddTrack", [s, str](const InArgs& a) {
        queue::addPathToQueue(*s, str(a, 0));
        return SignalArgs{};
    });
    obj.implement("PlayAt", [cmd, i64](const InArgs& a) {
        cmd(QueueCmdPlayAt, i64(a, 0));
        return SignalArgs{};
    });
    obj.implement("PlayTrackNext", [cmd, str](const InArgs& a) {
        cmd(QueueCmdPlayNext, str(a, 0));
        return SignalArgs{};
    });
}

} // namespace velmo::app
