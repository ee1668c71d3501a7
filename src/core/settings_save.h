#pragma once
// Saving the one shared settings record. Every writer changes the record
// under its lock and saves afterwards, without the lock; two changes made
// one after the other can then reach their saves in the other order. Here
// each save takes the record as it is when it gets to write, one save at a
// time: whichever save writes last writes a record taken after every change
// that had been made, so the file never goes back to an older value.
#include "core/settings.h"

#include <functional>
#include <mutex>

namespace velmo {

// Copies `record` under `recordMu` and hands the copy to `save`, both under
// one process-wide save lock (taken before recordMu, never inside it).
void saveSharedSettings(std::mutex& recordMu, const Settings& record,
                        const std::function<void(const Settings&)>& save = saveSettings);

} // namespace velmo
