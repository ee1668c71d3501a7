#pragma once
// Cover art of the whole queue for one publication, as the library's
// bestArtPath gives it entry by entry (the embedded picture's cached copy,
// else the downloaded album art), but cheap enough for ten thousand entries:
// the art cache folder is listed once per call instead of probed per entry,
// and a file is opened for its picture only once while it stays queued.
#include "core/messages.h"

#include <string>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmo::wiring {

class ArtLookup {
public:
    // extract false: files are never opened here (whoever adds an entry has
    // put its picture in the cache), so a call costs one folder listing.
    explicit ArtLookup(bool extract = true) : extract_(extract) {}
    // "file://" address or "" for each entry, in order. Not thread-safe: the
    // queue task alone calls it.
    std::vector<std::string> operator()(const std::vector<TrackRef>& tracks);

private:
    // Queued paths whose files hold no picture, with the call that last saw
    // them. A picture added to a file while it stays queued shows after it
    // has left the queue and come back.
    std::unordered_map<std::string, uint64_t> noPicture_;
    uint64_t call_ = 0;
    bool extract_;
};

} // namespace velmo::wiring
