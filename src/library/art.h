#pragma once
// Cover art: the picture embedded in a file, cached once as an image file,
// and album art downloaded by the metadata enrichment. Cache files are named
// by checksums so that any component finds a picture without the database.
#include <string>
#include <string_view>

namespace velmo {
struct TrackInfo;
}

namespace velmo::library {

// cacheDir()/"art".
std::string artCacheDir();

// ".png" when the data begins with 0x89 0x50, ".jpg" otherwise.
std::string artExtension(std::string_view data);

// "%08x" of the CRC-32 (IEEE) of the text.
std::string crcHex(std::string_view text);

// The naming rule of the cache, which every reader of it follows: a file
// is named by a stem and one of two extensions.
inline constexpr char kArtJpg[] = ".jpg";
inline constexpr char kArtPng[] = ".png";

// Stem of the cached copy of a file's embedded picture: crcHex of the path text.
std::string embeddedArtStem(std::string_view path);

// Stem of downloaded art: crcHex of the key, then "_meta". The key is
// artist + "_" + album for an album, "artist_" + artist for an artist.
std::string metaArtStem(std::string_view key);

// metaArtStem(artist + "_" + album), without building the key.
std::string albumMetaArtStem(std::string_view artist, std::string_view album);

// base + ".jpg" if that file exists, else base + ".png" if that exists, else "".
std::string findArt(const std::string& base);

// artCacheDir()/metaArtStem(key): the cache file of downloaded art without
// its extension.
std::string metaArtBase(std::string_view key);

// The embedded picture as "data:MIME;base64,...", or "" (MIME "image/jpeg"
// when the file names none).
std::string extractArt(const std::string& path);

// The cached copy of the embedded picture, extracted on first need; "" when
// there is none. The name depends only on the path text.
std::string extractArtCached(const std::string& path);

// The downloaded album art, or "" (always "" for an empty album).
std::string albumMetaArtPath(const std::string& artist, const std::string& album);

// "file://" URL of the track's cover: the embedded picture first, then the
// downloaded album art for its tags; "" when neither exists.
std::string bestArtPath(const TrackInfo& track);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

} // namespace velmo::library
