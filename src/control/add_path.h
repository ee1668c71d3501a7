#pragma once
// Adding a file, a folder or an M3U playlist to the queue from outside the
// queue task (D-Bus, web remote), and the enrichment work list.
#include "core/job_pool.h"
#include "service/service.h"

#include <string>
#include <vector>

namespace velmo::control {

// Never waits for the queue task: a folder is walked and a playlist fed from
// a job that waits for room, so every track arrives and the caller
// returns at once. Missing paths, pipes and devices are ignored silently.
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

// Regular files under dir with an audio extension, depth first, the entries
// of each folder in byte order of their names.
std::vector<std::string> walkAudioFiles(const std::string& dir);

} // namespace velmo::control
