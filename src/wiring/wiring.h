#pragma once
// The daemon's real parts behind each task's hooks: the library, the tag
// reader, the art cache, lyrics, settings.json and the sound server. The
// tasks themselves know only their hooks, so their logic is tested with
// recorders; the integration tests run these.
#include "player/player.h"
#include "queue/queue.h"
#include "service/service.h"

namespace velmo::wiring {

// Library, tags, art cache, lyrics; background jobs on the job pool.
queue::QueueHooks realQueueHooks(service::dbusService& svc);

// Art cache, library lyrics (looked up on the job pool), settings.json.
player::PlayerHooks realPlayerHooks(service::dbusService& svc);

// The player task as the daemon runs it: connects to PulseAudio as "velmo";
// without a server it logs "player: PA: ..." and ends the process with
// status 1.
void runPlayer(player::PlayerChannels ch, service::dbusService& svc);

} // namespace velmo::wiring
