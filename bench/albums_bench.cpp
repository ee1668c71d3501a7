// The album views on a large library: GetAlbums and GetAlbumTracks over
// 10,000 tracks in 1,000 albums, timed on the first call of the process and
// on repeated calls. Rows are written straight into a real library file;
// the cover art is already in the art cache (half the albums have
// downloaded album art, the other half the embedded pictures of their
// files, extracted earlier), so the timings are of the queries, the cache
// look-ups and the JSON, not of reading audio files.
//
// Targets: a repeated GetAlbums under 150 ms, GetAlbumTracks under 10 ms.
// Exits 1 when a target is missed. Options: --repeat N (default 20).
#include "control/library_ops.h"
#include "core/files.h"
#include "core/settings.h"
#include "library/art.h"
#include "library/library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace velmo;

namespace {

constexpr int kAlbums = 1000;
constexpr int kTracksPerAlbum = 10;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double timeOnce(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return msSince(t0);
}

struct Stats {
    double median, max;
};

Stats timeRepeated(int n, const std::function<void(int)>& fn) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        fn(i);
        t.push_back(msSince(t0));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.back()};
}

std::string albumTitle(int a) { return "Album " + std::to_string(a % 400); }   // titles repeat across artists
std::string albumArtist(int a) { return "Artist " + std::to_string(a / 3); }  // three albums per artist
std::string trackPath(int a, int t) {
    return "/music/" + albumArtist(a) + "/" + std::to_string(a) + "/" + std::to_string(t + 1) + ".flac";
}

void fillLibrary() {
    auto db = library::openLibrary();
    db->exec("BEGIN");
    for (int a = 0; a < kAlbums; ++a) {
        for (int t = 0; t < kTracksPerAlbum; ++t) {
            // Some albums carry the artist only, some guests on a track.
            const bool byAlbumArtist = a % 2 == 0;
            const std::string artist = t == 3 ? albumArtist(a) + " feat. Guest" : albumArtist(a);
            db->exec(
                "INSERT INTO tracks (path, mtime, title, artist, album, album_artist, year, genre, track_num, "
                "track_total, disc_num, duration_ms, hidden) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                trackPath(a, t), "Track " + std::to_string(t + 1), artist, albumTitle(a),
                byAlbumArtist ? albumArtist(a) : std::string(), 1990 + a % 30, a % 3 ? "Rock" : "Jazz", t + 1,
                kTracksPerAlbum, t < 5 ? 1 : 2, 180000 + t * 1000, t == 9 && a % 10 == 0 ? 1 : 0);
        }
    }
    db->exec("COMMIT");
}

std::string albumKey(int a) {
    // The key rule: the album artist when set, else the artist of the
    // album's first track (every track but the guest one shares it).
    return albumArtist(a);
}

void fillArtCache() {
    fs::create_directories(library::artCacheDir());
    for (int a = 0; a < kAlbums; ++a) {
        if (a % 2 == 0) {
            writeFileAtomic(library::metaArtBase(albumKey(a) + "_" + albumTitle(a)) + ".jpg", "downloaded");
        } else {
            for (int t = 0; t < kTracksPerAlbum; ++t)
                writeFileAtomic(library::artCacheDir() + "/" + library::embeddedArtStem(trackPath(a, t)) + ".jpg",
                                "embedded");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));

    char tmpl[] = "/tmp/velmo-albums-bench-XXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (!root) {
        std::perror("mkdtemp");
        return 2;
    }
    ::setenv("XDG_DATA_HOME", (std::string(root) + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (std::string(root) + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (std::string(root) + "/config").c_str(), 1);
    // Every library open logs its file on standard error; the report is
    // standard output.
    if (!std::freopen("/dev/null", "w", stderr)) std::perror("stderr");

    const double fillMs = timeOnce(fillLibrary);
    fillArtCache();
    std::printf("library: %d tracks in %d albums, written in %.0f ms\n", kAlbums * kTracksPerAlbum, kAlbums, fillMs);

    size_t albumsBytes = 0;
    const double firstAlbums = timeOnce([&] { albumsBytes = control::GetAlbums().size(); });
    const Stats albums = timeRepeated(repeat, [](int) { control::GetAlbums(); });

    const double firstTracks = timeOnce([] { control::GetAlbumTracks(albumTitle(1), albumKey(1)); });
    // A different album each time: half with embedded art, half without.
    const Stats tracks =
        timeRepeated(repeat * 5, [](int i) { control::GetAlbumTracks(albumTitle(i * 7 % kAlbums), albumKey(i * 7 % kAlbums)); });
    const Stats open = timeRepeated(repeat, [](int) { library::openLibrary(); });

    std::printf("GetAlbums       first %7.1f ms   repeated median %7.1f ms  max %7.1f ms  (%zu bytes)\n", firstAlbums,
                albums.median, albums.max, albumsBytes);
    std::printf("GetAlbumTracks  first %7.1f ms   repeated median %7.1f ms  max %7.1f ms\n", firstTracks,
                tracks.median, tracks.max);
    std::printf("openLibrary alone        repeated median %7.1f ms\n", open.median);

    const bool ok = albums.median < 150 && tracks.median < 10;
    std::printf("targets: GetAlbums < 150 ms %s, GetAlbumTracks < 10 ms %s\n", albums.median < 150 ? "met" : "MISSED",
                tracks.median < 10 ? "met" : "MISSED");
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
}
