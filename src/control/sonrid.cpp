/*
 * Joins the tracks sonrid has downloaded with the records of its JSON cache and hands them out as
 * one sorted list; a separate call puts a single track into the library and the queue. For the
 * list, GetSonridTracks decodes the cache, scans the download folder, takes the ID out of each
 * matching file name and looks the record up by it, with sonridCover turning the album's image
 * address into a local file where it can. Nothing is kept between calls, so a new download shows
 * at the next one. AddSonridTrack does not consult the cache: it stores the tags its caller
 * passes.
 */
#include "control/sonrid.h"

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "library/art.h"
#include "library/library.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo::control {

namespace {

// GetSonridTracks cuts names by the lengths of this pattern's fixed ends, 6 for "track_" and 5 for
// ".opus", so a change here must be made there too.
constexpr const char* kPattern = "track_*_*.opus";

const char* typeName(json::Value::Type t) {
    switch (t) {
    case json::Value::Type::String: return "a string";
    case json::Value::Type::Object: return "an object";
    default: return "of another type";
    }
}

// Null and absent are the same; anything but the wanted type is an error.
const json::Value* member(const json::Value& obj, std::string_view key, json::Value::Type want,
                          const std::string& where) {
    const json::Value* v = obj.find(key);
    if (!v || v->isNull()) return nullptr;
    if (v->type() != want) throw Error(where + quote(key) + " is not " + typeName(want));
    return v;
}

// A missing or null text becomes "", while a wrong type throws and so rejects the whole cache.
std::string text(const json::Value& obj, std::string_view key, const std::string& where) {
    const json::Value* v = member(obj, key, json::Value::Type::String, where);
    return v ? v->asString() : std::string();
}

// stat follows symbolic links: a link to a file counts, a dangling one does not.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Entry {
    std::string path, title, artist, album;
    int64_t trackNum, duration;
    std::string artUrl;
};

} // namespace

std::string sonridDownloadDir() { return joinPath(homeDir(), "Music/tarnel"); }
std::string sonridMetadataFile() { return joinPath(homeDir(), ".local/share/zq.orvane/sonrid/audiodb_cache.json"); }
std::string sonridCoverDir() { return joinPath(homeDir(), ".cache/zq.orvane/sonrid"); }

// Reads a number the cache holds as a string. Anything else gives 0, a JSON number included, so 0
// also stands for unknown: "+7" is 7, but "7a", " 7" and "" are 0.
int64_t sonridNumber(const json::Value* v) {
    if (!v || !v->isString()) return 0;
    std::string_view s = v->asString();
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops without an error at the first character that is no digit, so the end must
    // be checked too, or "12abc" would pass as 12.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    // The negative range reaches one further than the positive: a magnitude of 2^63 is still valid
    // and gives INT64_MIN. Subtracting in unsigned arithmetic avoids the overflow that negating a
    // signed value would risk there.
    if (negative) return n <= uint64_t{1} << 63 ? static_cast<int64_t>(0 - n) : 0;
    return n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : 0;
}

SonridCache decodeSonridCache(std::string_view textIn) {
    const json::Value root = json::parse(textIn);
    SonridCache c;
    if (root.isNull()) return c;
    if (!root.isObject()) throw Error("not a JSON object");
    if (const json::Value* tracks = member(root, "tracks", json::Value::Type::Object, "")) {
        for (const auto& [id, rec] : tracks->asObject()) {
            SonridRecord r;
            if (!rec.isNull()) {
                const std::string where = "track " + quote(id) + ": ";
                if (!rec.isObject()) throw Error(where + "not an object");
                r.albumId = text(rec, "idAlbum", where);
                r.title = text(rec, "strTrack", where);
                r.artist = text(rec, "strArtist", where);
                r.album = text(rec, "strAlbum", where);
                // Looked up without member, so a number of the wrong type becomes 0 instead of
                // failing the decode as a text would.
                r.trackNum = sonridNumber(rec.find("intTrackNumber"));
                r.durationMs = sonridNumber(rec.find("intDuration"));
            }
            c.tracks[id] = std::move(r);  // a repeated id: the last one counts
        }
    }
    if (const json::Value* albums = member(root, "albums", json::Value::Type::Object, "")) {
        for (const auto& [id, rec] : albums->asObject()) {
            std::string thumb;
            if (!rec.isNull()) {
                const std::string where = "album " + quote(id) + ": ";
                if (!rec.isObject()) throw Error(where + "not an object");
                thumb = text(rec, "strAlbumThumb", where);
            }
            // A null album is entered with an empty address, which sonridCover answers with an
            // empty cover.
            c.albumCovers[id] = std::move(thumb);
        }
    }
    return c;
}

// Prefers a link in the art cache, then sonrid's own copy, and returns the address unchanged when
// sonrid has no such file. An address ending in "/covers/a.jpg" looks for "a.jpg" and is linked as
// "son_a.jpg".
std::string sonridCover(const std::string& address) {
    if (address.empty()) return {};
    const std::string name = address.substr(address.rfind('/') + 1);  // the whole address without a "/"
    // These would name a folder (sonrid's cache itself, or above it), never
    // a cached image.
    if (name.empty() || name == "." || name == "..") return address;
    const std::string copy = joinPath(sonridCoverDir(), name);
    if (!isRegularFile(copy)) return address;
    const std::string artDir = library::artCacheDir();
    const std::string link = joinPath(artDir, "son_" + name);
    try {
        makeDirs(artDir, 0755);
    } catch (const Error&) {
        return copy;  // the art cache cannot be made: sonrid's copy serves as it is
    }
    // A hard link, not a copy: no extra room, and it stays valid when
    // sonrid cleans its cache. Another filesystem refuses it (the copy
    // serves then); a concurrent call making it first is as good.
    // Its result is not needed: the check below sees what happened either way.
    if (!isRegularFile(link) && ::link(copy.c_str(), link.c_str()) != 0) {
    }
    return isRegularFile(link) ? link : copy;
}

// "[]" means that the cache or the folder could not be read or no file name matched; "null" means
// that files were found but none has a record.
std::string GetSonridTracks() {
    SonridCache cache;
    const std::string cacheFile = sonridMetadataFile();
    try {
        // A missing cache is an ordinary state and stays silent; its handler must precede the
        // general one, which logs.
        cache = decodeSonridCache(readFile(cacheFile));
    } catch (const NotFoundError&) {
        return "[]";  // sonrid not installed or never run
    } catch (const Error& e) {
        logWarn("dbus: sonrid cache {}: {}", quote(cacheFile), e.what());
        return "[]";
    }

    const std::string dir = sonridDownloadDir();
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT) logWarn("dbus: sonrid downloads {}: {}", quote(dir), std::strerror(errno));
        return "[]";
    }
    while (const dirent* e = ::readdir(d))
        if (::fnmatch(kPattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    ::closedir(d);
    if (names.empty()) return "[]";
    // readdir gives no fixed order. Sorting decides which of several files with one ID is listed,
    // namely the first in byte order, and makes the answer repeatable.
    std::sort(names.begin(), names.end());

    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (const auto& n : names) {
        // "track_" ID "_" anything ".opus": the pattern guarantees the parts.
        const std::string middle = n.substr(6, n.size() - 6 - 5);
        // For "track_42_x_y.opus" the middle is "42_x_y" and the ID "42": it ends at the first
        // "_", later ones belong to the rest.
        const std::string id = middle.substr(0, middle.find('_'));
        if (!seen.insert(id).second) continue;
        auto rec = cache.tracks.find(id);
        if (rec == cache.tracks.end()) continue;
        const SonridRecord& r = rec->second;
        std::string cover;
        if (auto a = cache.albumCovers.find(r.albumId); a != cache.albumCovers.end()) cover = sonridCover(a->second);
        entries.push_back({joinPath(dir, n), r.title, r.artist, r.album, r.trackNum, r.durationMs, cover});
    }
    if (entries.empty()) return "null";
    // Unknown track numbers are 0 and come before track 1 of their album. Being stable, the sort
    // leaves full ties in file name order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.artist != b.artist) return a.artist < b.artist;
        if (a.album != b.album) return a.album < b.album;
        return a.trackNum < b.trackNum;
    });
    json::Value list = json::Value::array();
    for (auto& e : entries) {
        json::Value v = json::Value::object();
        v.set("path", std::move(e.path))
            .set("title", std::move(e.title))
            .set("artist", std::move(e.artist))
            .set("album", std::move(e.album))
            .set("trackNum", e.trackNum)
            .set("duration", e.duration)
            .set("artUrl", std::move(e.artUrl));
        list.push(std::move(v));
    }
    return json::write(list);
}

void AddSonridTrack(Control& ctl, const std::string& path, const std::string& title, const std::string& artist,
                    const std::string& album, int32_t trackNum, int32_t durationMs) {
    // Empty texts and zeros are stored as NULL, so the columns read as unset.
    auto textOrNull = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    auto numberOrNull = [](int32_t n) { return n == 0 ? std::nullopt : std::optional<int64_t>(n); };
    try {
        auto db = library::openLibrary();
        struct stat st {};
        const int64_t mtime = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
        // The insert leaves an existing row alone, with its mtime and other columns; the update
        // then sets the tags on a new or an old row alike.
        db->prepare("INSERT OR IGNORE INTO tracks (path, mtime) VALUES (?, ?)").bindAll(path, mtime).run();
        db->prepare("UPDATE tracks SET title=?, artist=?, album=?, track_num=?, duration_ms=? WHERE path=?")
            .bindAll(textOrNull(title), textOrNull(artist), textOrNull(album), numberOrNull(trackNum),
                     numberOrNull(durationMs), path)
            .run();
    } catch (const Error& e) {
        // A library failure ends here, so the track is still offered to the queue below.
        logWarn("dbus: AddSonridTrack {}: {}", quote(path), e.what());
    }
    // Played at once from idle even under NoAutoplay: the front end adds a
    // download to hear it.
    ctl.offer(QueueCmd{QueueCmdAdd, path, false, false});
}

} // namespace velmo::control
