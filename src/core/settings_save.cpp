/*
 * Copies the record under its lock and saves the copy after releasing it, so a slow write delays
 * other saves but not changes to the record.
 */
#include "core/settings_save.h"

namespace velmo {

void saveSharedSettings(std::mutex& recordMu, const Settings& record,
                        const std::function<void(const Settings&)>& save) {
    static std::mutex saveMu;
    std::lock_guard<std::mutex> one(saveMu);
    Settings copy;
    {
        std::lock_guard<std::mutex> g(recordMu);
        copy = record;
    }
    save(copy);
}

} // namespace velmo
