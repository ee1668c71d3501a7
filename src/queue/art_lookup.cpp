#include "queue/art_lookup.h"

#include "library/art.h"
#include "library/tags.h"

#include <fmt/format.h>
#include <zlib.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace velmo::queue {

namespace {

// What the cache holds for one checksum: cache files are named "%08x" of
// the CRC-32 of the file path (embedded pictures) or of "artist_album"
// followed by "_meta" (downloaded album art), then ".jpg" or ".png".
enum : uint8_t { kJpg = 1, kPng = 2, kMetaJpg = 4, kMetaPng = 8 };
using CacheIndex = std::unordered_map<uint32_t, uint8_t>;

CacheIndex listCache(const std::string& dir) {
    CacheIndex index;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return index;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        const size_t len = std::strlen(n);
        if (len < 12 || std::strspn(n, "0123456789abcdef") != 8) continue;
        const std::string_view rest(n + 8, len - 8);
        const uint8_t flag = rest == ".jpg"        ? kJpg
                             : rest == ".png"      ? kPng
                             : rest == "_meta.jpg" ? kMetaJpg
                             : rest == "_meta.png" ? kMetaPng
                                                   : 0;
        if (flag) index[static_cast<uint32_t>(std::strtoul(std::string(n, 8).c_str(), nullptr, 16))] |= flag;
    }
    ::closedir(d);
    return index;
}

uint32_t crcOf(std::initializer_list<std::string_view> parts) {
    uLong c = crc32(0L, Z_NULL, 0);
    for (auto p : parts) c = crc32(c, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
    return static_cast<uint32_t>(c);
}

} // namespace

std::vector<std::string> ArtLookup::operator()(const std::vector<TrackRef>& tracks) {
    const std::string dir = library::artCacheDir();
    const CacheIndex index = listCache(dir);
    // ".jpg" before ".png", as the library looks.
    auto cached = [&](uint32_t crc, uint8_t jpg, uint8_t png, const char* suffix) -> std::string {
        auto it = index.find(crc);
        if (it == index.end() || !(it->second & (jpg | png))) return "";
        return fmt::format("file://{}/{:08x}{}{}", dir, crc, suffix, it->second & jpg ? ".jpg" : ".png");
    };
    std::vector<std::string> out;
    out.reserve(tracks.size());
    ++call_;
    size_t seen = 0;  // distinct remembered paths met in this call
    for (const auto& t : tracks) {
        std::string p = cached(crcOf({t->Path}), kJpg, kPng, "");
        if (p.empty()) {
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
                p = cached(crcOf({tags->Artist, "_", tags->Album}), kMetaJpg, kMetaPng, "_meta");
        }
        out.push_back(std::move(p));
    }
    // Forget the files that left the queue.
    if (noPicture_.size() > seen) std::erase_if(noPicture_, [&](const auto& e) { return e.second != call_; });
    return out;
}

} // namespace velmo::queue
