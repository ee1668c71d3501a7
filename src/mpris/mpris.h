#pragma once
// The daemon as an MPRIS2 media player on the session bus, so desktop media
// controls (lock screen, headset buttons, playerctl) show the track and
// drive playback. A thin adapter: methods become control operations, and the
// property table follows the service record's notifications.
#include "control/control.h"
#include "service/dbus/bus.h"
#include "service/dbus/object.h"
#include "service/sinks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velmo::mpris {

inline constexpr const char* kBusName = "org.mpris.MediaPlayer2.velmo";
inline constexpr const char* kPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kRootIface = "org.mpris.MediaPlayer2";
inline constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";

// The object's table: Introspectable, then the two MPRIS interfaces with
// their properties (not listed in the introspection data).
dbus::ObjectDef mprisObject();

class mprisService : public service::MprisSink {
public:
    mprisService(dbus::Bus& bus, control::Control& ctl);
    ~mprisService() override;

    // Property updaters, called by the service record's notifications.
    void setMetadata(const std::string& title, const std::string& artist, const std::string& album,
                     const std::string& artUrl, int32_t durationMs) override;
    void setPlaybackStatus(const std::string& status) override;
    void setCanGoNext(bool canGoNext) override;
    void setPosition(int32_t ms) override;
    void seeked(int32_t ms) override;

    dbus::Object& object() { return *object_; }

private:
    void updatePlaybackStatus(bool playing);
    void updateStopped();
    void implementMethods();

    control::Control& ctl_;
    std::unique_ptr<dbus::Object> object_;

    // The track id: one number per track, the same through every metadata
    // update of that track.
    std::mutex trackMu_;
    int64_t trackNo_ = 0;
    std::string trackKey_;
};

// Claims the name (do-not-queue) and publishes the object; nullptr, without
// a word, when another player holds the name or the export fails.
std::unique_ptr<mprisService> startMPRIS(dbus::Bus& bus, control::Control& ctl);

} // namespace velmo::mpris
