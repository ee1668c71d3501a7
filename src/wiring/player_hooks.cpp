/*
 * Ties the player's hooks to the art cache, lyrics and settings code, and hands them to the player
 * with a sound server connection.
 */
#include "core/files.h"
#include "core/job_pool.h"
#include "core/log.h"
#include "enrich/lyrics_emit.h"
#include "library/art.h"
#include "mix/pulse/pulse_output.h"
#include "player/player.h"
#include "wiring/wiring.h"

#include <cstdio>
#include <cstdlib>

namespace velmo::wiring {

using player::PlayerChannels;
using player::PlayerHooks;

PlayerHooks realPlayerHooks(service::dbusService& svc) {
    PlayerHooks h;
    h.bestArtPath = [](const TrackInfo& t) { return library::bestArtPath(t); };
    h.emitLyricsForTrack = [&svc](TrackRef t) {
        // The job keeps its own TrackRef, so the entry outlives this call; svc is only referenced
        // and must outlive the job.
        backgroundJobs().post([&svc, t] { enrich::emitLyricsForTrack(svc, t.get()); });
    };
    h.saveSettings = [](const Settings& s) { saveSettings(s); };
    return h;
}

void runPlayer(PlayerChannels ch, service::dbusService& svc) {
    std::shared_ptr<mix::pulse::pulseClient> client;
    try {
        client = mix::pulse::pulseClient::connect("velmo");
    } catch (const std::exception& e) {
        logErr("player: PA: {}", e.what());
        // _Exit does not flush streams, so text still buffered for stderr could be lost without
        // this.
        std::fflush(stderr);
        std::_Exit(1);
    }
    runPlayerWith(ch, svc, client, realPlayerHooks(svc));
}

} // namespace velmo::wiring
