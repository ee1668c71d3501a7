#pragma once
// The player task: owns the sound-server connection and plays one track loop
// at a time on orders from the queue task, reporting back through events.
#include "core/channel.h"
#include "core/clock.h"
#include "core/messages.h"
#include "mix/output.h"
#include "service/service.h"

#include <functional>
#include <memory>
#include <string>

namespace velmo::player {

struct PlayerChannels {
    Chan<PlayerCmd>& cmd;
    Chan<PlayerEvent>& evt;
};

struct PlayerHooks {
    // "file://" cover address of a track, or "".
    std::function<std::string(const TrackInfo&)> bestArtPath;
    // Looks up and emits the lyrics of a track that starts. Called on the
    // player's thread: it must hand the look-up to a job, never wait for it.
    std::function<void(TrackRef)> emitLyricsForTrack;
    // Writes the settings after a volume notification changed them.
    std::function<void(const Settings&)> saveSettings;
};

// Runs the outer loop until the command queue is closed.
void runPlayerWith(PlayerChannels ch, service::dbusService& svc, std::shared_ptr<mix::outputClient> client,
                   PlayerHooks hooks, Clock& clock = systemClock());

// Display title: the tag title, else the file name without its extension.
std::string displayTitle(const TrackInfo& t);
// The characters after the last "." anywhere in the path, as written.
std::string codecText(const std::string& path);

} // namespace velmo::player
