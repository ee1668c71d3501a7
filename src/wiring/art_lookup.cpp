#include "wiring/art_lookup.h"

#include "core/track_tags.h"
#include "library/art.h"

#include <dirent.h>

#include <cstring>
#include <string_view>

namespace velmo::wiring {

namespace {

// What the cache holds under each stem (library::embeddedArtStem,
// library::albumMetaArtStem): a ".jpg", a ".png" or both.
enum : uint8_t { kJpg = 1, kPng = 2 };
using CacheIndex = std::unordered_map<std::string, uint8_t>;

CacheIndex listCache(const std::string& dir) {
    CacheIndex index;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return index;
    const std::string_view jpg = library::kArtJpg, png = library::kArtPng;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name, std::strlen(e->d_name));
        if (n.ends_with(jpg)) index[std::string(n.substr(0, n.size() - jpg.size()))] |= kJpg;
        else if (n.ends_with(png)) index[std::string(n.substr(0, n.size() - png.size()))] |= kPng;
    }
    ::closedir(d);
    return index;
}

} // namespace

std::vector<std::string> ArtLookup::operator()(const std::vector<TrackRef>& tracks) {
    const std::string dir = library::artCacheDir();
    const CacheIndex index = listCache(dir);
    // ".jpg" before ".png", as the library looks.
    auto cached = [&](const std::string& stem) -> std::string {
        auto it = index.find(stem);
        if (it == index.end()) return "";
        return "file://" + dir + "/" + stem + (it->second & kJpg ? library::kArtJpg : library::kArtPng);
    };
    std::vector<std::string> out;
    out.reserve(tracks.size());
    ++call_;
    size_t seen = 0;  // distinct remembered paths met in this call
    for (const auto& t : tracks) {
        std::string p = cached(library::embeddedArtStem(t->Path));
        if (p.empty() && extract_) {
            if (auto it = noPicture_.find(t->Path); it != noPicture_.end()) {
                if (it->second != call_) ++seen;
                it->second = call_;
            } else {
                // First sight of this file: its picture goes to the cache, or it has none.
                const std::string file = library::extractArtCached(t->Path);
                if (file.empty()) {
                    noPicture_.emplace(t->Path, call_);
                    ++seen;
                } else {
                    p = "file://" + file;
                }
            }
        }
        if (p.empty()) {
            if (auto tags = t->Tags.load(); tags && !tags->Album.empty())
                p = cached(library::albumMetaArtStem(tags->Artist, tags->Album));
        }
        out.push_back(std::move(p));
    }
    // Forget the files that left the queue.
    if (noPicture_.size() > seen) std::erase_if(noPicture_, [&](const auto& e) { return e.second != call_; });
    return out;
}

} // namespace velmo::wiring
