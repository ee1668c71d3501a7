#pragma once
// Adding a file, a folder or an M3U playlist to the queue from outside the
// queue task (D-Bus, web remote), and the enrichment work list.
#include "core/clock.h"
#include "core/job_pool.h"
#include "service/service.h"

#include <string>
#include <vector>

namespace velmo::control {

// Never waits for the queue task: a folder is walked on a job and it and a
// playlist are fed through feedQueue, so every track arrives and the caller
// returns at once; a single file is offered (dropped on a full queue).
// Missing paths, pipes and devices are ignored silently. Throws QueueBusy
// when the feed's backlog is full.
void addPathToQueue(service::dbusService& svc, const std::string& path, JobPool& jobs);

// Queue paths for lyrics and metadata lookups (INSERT OR IGNORE into the
// library's enrichment list). Errors are ignored.
void enqueueForEnrichment(const std::string& path);
void enqueueForEnrichmentBatch(const std::vector<std::string>& paths);

// The setting NoAutoplay under the service lock; false without settings.
bool noAutoplay(service::dbusService& svc);

// The command queue, read under the service lock; nullptr until start-up
// attached it.
Chan<QueueCmd>* queueChannel(service::dbusService& svc);

// Sends without waiting; false when the queue is absent or full (dropped).
bool offerQueueCmd(service::dbusService& svc, QueueCmd c);

// Sends, waiting up to wait for room. Throws QueueBusy (control.h) when the
// queue stays full; an absent queue drops the command.
void sendQueueCmd(service::dbusService& svc, QueueCmd c, Duration wait);

// Feeds a batch of commands into the command queue in order, from the job
// pool, without holding a worker while the queue is full: a feed waits in
// its own backlog, and a worker hands it on after a few milliseconds
// without room. Batches never interleave (two playlist loads arrive one
// after the other), and a few places are left free for the commands a user
// gives meanwhile. What fits goes in before this returns, so a single add
// is in the queue ahead of the caller's next command. Throws QueueBusy when
// the backlog already holds kMaxFeedBacklog commands.
void feedQueue(service::dbusService& svc, JobPool& jobs, std::vector<QueueCmd> batch);
inline constexpr size_t kMaxFeedBacklog = 1'000'000;
// Commands not yet in the queue (tests, benchmarks).
size_t feedBacklog(service::dbusService& svc);

// Regular files under dir with an audio extension, depth first, the entries
// of each folder in byte order of their names. The kernel's trees (/proc,
// /sys, /dev and file systems of their kind) are never entered, whoever asks.
// With `within` (resolved folders), no folder or file whose real path lies
// outside all of them is taken: links out are not followed.
std::vector<std::string> walkAudioFiles(const std::string& dir, const std::vector<std::string>& within = {});

} // namespace velmo::control
