/*
 * Finds cover pictures for tracks and keeps embedded ones as image files in a cache folder, where
 * names are built from CRC-32 checksums. bestArtPath first asks extractArtCached, which looks for
 * a cached file by the checksum of the track's path and, failing that, reads the picture from the
 * music file and stores it. Only when that yields nothing is downloaded album art looked up by
 * artist and album. Absence and handled errors both come back as an empty string, so a caller
 * simply tries its next source.
 */
#include "library/art.h"

#include "core/error.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/track_tags.h"
#include "library/tagfile.h"

#include <fmt/format.h>
#include <zlib.h>

#include <sys/stat.h>

#include <initializer_list>

namespace velmo::library {

namespace {

bool isFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

struct Picture {
    std::string mime;
    std::string data;
};

// Unreadable tags count as no picture, so callers need only test data for emptiness.
Picture embeddedPicture(const std::string& path) {
    try {
        TagData d = readTagData(path);
        return {std::move(d.pictureMime), std::move(d.pictureData)};
    } catch (const Error&) {
        return {};
    }
}

constexpr char kMetaSuffix[] = "_meta";

// The checksum runs on from part to part, so {"a", "_", "b"} gives the same value as "a_b".
// albumMetaArtStem relies on this to match metaArtStem.
uint32_t crcOf(std::initializer_list<std::string_view> parts) {
    uLong c = crc32(0L, Z_NULL, 0);
    for (auto p : parts) c = crc32(c, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
    return static_cast<uint32_t>(c);
}

std::string hex8(uint32_t crc) { return fmt::format("{:08x}", crc); }

} // namespace

std::string artCacheDir() { return joinPath(cacheDir(), "art"); }

std::string artExtension(std::string_view data) {
    // Without the cast, a signed char would hold 0x89 as -119 and the comparison would always
    // fail.
    return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x89 && data[1] == 0x50 ? kArtPng : kArtJpg;
}

std::string crcHex(std::string_view text) { return hex8(crcOf({text})); }

std::string embeddedArtStem(std::string_view path) { return crcHex(path); }

std::string metaArtStem(std::string_view key) { return crcHex(key) + kMetaSuffix; }

std::string albumMetaArtStem(std::string_view artist, std::string_view album) {
    return hex8(crcOf({artist, "_", album})) + kMetaSuffix;
}

std::string findArt(const std::string& base) {
    if (isFile(base + kArtJpg)) return base + kArtJpg;
    if (isFile(base + kArtPng)) return base + kArtPng;
    return "";
}

std::string metaArtBase(std::string_view key) { return joinPath(artCacheDir(), metaArtStem(key)); }

std::string base64Encode(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char stops bytes above 0x7F from being sign-extended into the
    // neighbouring bits.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46, or "TWFu".
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; missing bits count as zero and "=" fills the group: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (size_t rest = in.size() - i) {
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string extractArt(const std::string& path) {
    Picture p = embeddedPicture(path);
    if (p.data.empty()) return "";
    return "data:" + (p.mime.empty() ? std::string("image/jpeg") : p.mime) + ";base64," + base64Encode(p.data);
}

std::string extractArtCached(const std::string& path) {
    const std::string base = joinPath(artCacheDir(), embeddedArtStem(path));
    if (std::string found = findArt(base); !found.empty()) return found;
    // The picture goes to the cache as it is in the file; its data URL form
    // (extractArt) would only be decoded back to these bytes.
    Picture p = embeddedPicture(path);
    if (p.data.empty()) return "";
    try {
        makeDirs(artCacheDir(), 0755);
        // The extension follows the picture's bytes, not its stated MIME type; findArt tries both,
        // so later lookups need not know which was chosen.
        const std::string out = base + artExtension(p.data);
        // Written aside and renamed, so a caller racing on the same picture
        // never reads a half-written file.
        writeFileAtomic(out, p.data, 0644);
        return out;
    } catch (const Error&) {
        // An unwritable cache reads as no embedded picture, and bestArtPath goes on to the album
        // art.
        return "";
    }
}

std::string albumMetaArtPath(const std::string& artist, const std::string& album) {
    if (album.empty()) return "";
    return findArt(joinPath(artCacheDir(), albumMetaArtStem(artist, album)));
}

std::string bestArtPath(const TrackInfo& track) {
    if (std::string p = extractArtCached(track.Path); !p.empty()) return "file://" + p;
    if (auto tags = track.Tags.load()) {
        if (std::string p = albumMetaArtPath(tags->Artist, tags->Album); !p.empty()) return "file://" + p;
    }
    return "";
}

} // namespace velmo::library
