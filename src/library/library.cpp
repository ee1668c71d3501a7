/*
 * Keeps the SQLite library: builds and migrates the schema, stores and reloads track analyses,
 * deletes rows of files that are gone, and finds lyrics. A connection comes from openLibraryIn,
 * which must finish its migrations before the other functions can rely on the columns; no state is
 * shared here beyond that connection. libLoad and libSave work as a pair: saving fills only empty
 * columns, so loading has to clear an outdated analysis before a new one can be stored. Deletions
 * first pass through rootStates and claimOf, so that an unmounted folder does not empty the
 * library. Once a connection is open, database errors end in an empty result or a skipped write
 * rather than an exception.
 */
#include "library/library.h"

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "library/tags.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::library {

namespace {

// The tracks table as first created; later columns come from the migrations
// below so that old databases and new ones end up alike.
constexpr std::string_view kCreateTracks = R"(CREATE TABLE IF NOT EXISTS tracks (
    path TEXT PRIMARY KEY,
    mtime INTEGER NOT NULL,
    file_hash TEXT,
    -- Populated from tags first, scan fills gaps
    lufs REAL,
    bpm REAL,
    -- Scan results (no tag equivalent): written only while empty; a rescan
    -- or a content change clears them first
    silence_start_ms INTEGER,
    silence_end_ms INTEGER,
    duration_ms INTEGER,
    sample_rate INTEGER,
    band_peaks BLOB,
    -- User data: never cleared
    play_count INTEGER NOT NULL DEFAULT 0,
    last_played INTEGER,
    rating INTEGER NOT NULL DEFAULT 0,
    gain_adjust REAL NOT NULL DEFAULT 0.0,
    -- Flags
    is_temp INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER
))";

constexpr std::string_view kCreateOthers[] = {
    R"(CREATE TABLE IF NOT EXISTS meta_artists (
    artist TEXT PRIMARY KEY,
    bio TEXT,
    image_url TEXT,
    fetched_at INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS meta_albums (
    artist TEXT NOT NULL,
    album TEXT NOT NULL,
    image_url TEXT,
    description TEXT,
    track_count INTEGER,
    year INTEGER,
    fetched_at INTEGER,
    PRIMARY KEY (artist, album)
))",
    R"(CREATE TABLE IF NOT EXISTS meta_lyrics (
    title TEXT NOT NULL,
    artist TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    lrc_text TEXT,
    plain_text TEXT,
    fetched_at INTEGER,
    PRIMARY KEY (title, artist, duration_ms)
))",
    R"(CREATE TABLE IF NOT EXISTS enrich_queue (
    path TEXT PRIMARY KEY,
    added_at INTEGER
))",
};

// Each fails harmlessly once its column exists.
constexpr std::string_view kMigrations1[] = {
    "ALTER TABLE enrich_queue ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE tracks ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE tracks ADD COLUMN waveform BLOB",
};

// Applied on every open. The is_temp entry is needed only by databases whose tracks table lacks
// it; where kCreateTracks made the table, it fails as a duplicate column and is ignored.
constexpr std::string_view kMigrations2[] = {
    "ALTER TABLE tracks ADD COLUMN title TEXT",
    "ALTER TABLE tracks ADD COLUMN artist TEXT",
    "ALTER TABLE tracks ADD COLUMN album TEXT",
    "ALTER TABLE tracks ADD COLUMN album_artist TEXT",
    "ALTER TABLE tracks ADD COLUMN year INTEGER",
    "ALTER TABLE tracks ADD COLUMN genre TEXT",
    "ALTER TABLE tracks ADD COLUMN track_num INTEGER",
    "ALTER TABLE tracks ADD COLUMN track_total INTEGER",
    "ALTER TABLE tracks ADD COLUMN disc_num INTEGER",
    "ALTER TABLE tracks ADD COLUMN is_temp INTEGER NOT NULL DEFAULT 0",
};

constexpr size_t kPeaksBytes = 32 * 8;
// Size in bytes of each window that fileFingerprint reads. Changing it changes the fingerprint of
// files longer than the smaller of the two spans, so their stored hashes would stop matching.
constexpr size_t kFingerprintSpan = 8192;

// Rows whose genre was stored as an ID3v1 number before names were decoded.
void repairGenres(Library& db) {
    struct genreRow {
        int64_t id;
        std::string genre;
    };
    std::vector<genreRow> rows;
    try {
        // All rows are read before any is changed.
        Stmt q = db.prepare("SELECT rowid, genre FROM tracks WHERE genre GLOB '[0-9]*'");
        while (q.step()) rows.push_back({q.int64(0), q.text(1)});
    } catch (const Error&) {
        // A failed read leaves the genres as they are; opening the library goes on.
        return;
    }
    // The pattern matches any genre that merely begins with a digit, so a row is written only when
    // decodeGenre returns a different text.
    for (const auto& r : rows) {
        std::string g = decodeGenre(r.genre);
        if (g != r.genre) db.exec("UPDATE tracks SET genre = ? WHERE rowid = ?", g, r.id);
    }
}

// Status of a path: 0 on success, otherwise the errno of the failure.
int statPath(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return 0;
    // A failure must not come back as 0, which callers take as success, hence EIO if errno is
    // unset.
    return errno ? errno : EIO;
}

// Out-of-range values stop at the limits instead of wrapping: 3000000000 becomes 2147483647.
int32_t toInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Shifting instead of copying memory makes the stored bytes independent of the machine's byte
// order: 0x0102 with two bytes gives 02, then 01.
void putLE(std::vector<uint8_t>& out, uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // The cast must come before the shift: a byte promotes to int, which is too narrow for the
    // shifts of up to 56 bits needed here.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// A root whose folder is gone, or an empty folder (the mount point of a card
// that is not mounted), says nothing about the files that should be in it.
bool rootAvailable(const std::string& root) {
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* d = ::opendir(root.c_str());
    if (!d) return true;  // unreadable but there: its files' status decides
    bool any = false;
    while (const dirent* e = ::readdir(d)) {
        // Every directory lists these two names, so only another entry shows that the folder has
        // content.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

struct RootState {
    std::string path;
    bool available;
};

// Looks at each root once, so that a whole clean-up judges its paths by one snapshot instead of
// opening the folders again for each track.
std::vector<RootState> rootStates(const std::vector<MusicPath>& roots) {
    std::vector<RootState> out;
    for (auto& r : localRoots(roots)) {
        bool ok = rootAvailable(r);
        out.push_back({r, ok});
    }
    return out;
}

enum class Claim { None, Available, Unavailable };

// Whether a path lies under a local root, and whether all roots holding it
// are there to be looked into.
Claim claimOf(const std::string& path, const std::vector<RootState>& roots) {
    Claim c = Claim::None;
    for (const auto& r : roots) {
        if (!pathUnderRoot(path, r.path)) continue;
        // One missing root outweighs the others, whatever their order. With "/m" present and
        // "/m/card" empty, "/m/card/a" is Unavailable although "/m" holds it too.
        if (!r.available) return Claim::Unavailable;
        c = Claim::Available;
    }
    return c;
}

// The queue entry goes with the track, as no foreign key links the two tables. Each delete stands
// alone, and a failure of either is ignored.
void deleteTrackRows(Library& db, const std::string& path) {
    db.exec("DELETE FROM tracks WHERE path=?", path);
    db.exec("DELETE FROM enrich_queue WHERE path=?", path);
}

} // namespace

LibraryPtr openLibrary() { return openLibraryIn(dataDir()); }

LibraryPtr openLibraryIn(const std::string& dir) {
    makeDirs(dir, 0755);
    const std::string file = joinPath(dir, "library.db");
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close below. SQLite
        // can fail without giving a handle, in which case only the result code can be described.
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        throw Error("open " + file + ": " + msg);
    }
    auto db = std::make_unique<Library>(raw, file);

    sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Makes a statement wait up to five seconds for another connection's lock. Unlike the WAL
    // mode, which is kept in the file, this setting belongs to the connection and must be repeated
    // at each open.
    sqlite3_exec(raw, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);

    // Only the tracks table is essential: its failure ends the opening, while the statements after
    // it go through exec, which swallows errors.
    try {
        db->prepare(kCreateTracks).run();
    } catch (const Error& e) {
        throw Error("open " + file + ": " + e.what());
    }
    for (auto sql : kCreateOthers) db->exec(sql);
    for (auto sql : kMigrations1) db->exec(sql);
    // Envelopes are fixed at 300 pairs; shorter ones are measured again.
    db->exec("UPDATE tracks SET waveform = NULL WHERE waveform IS NOT NULL AND length(waveform) != 2400");
    for (auto sql : kMigrations2) db->exec(sql);
    // Has to follow kMigrations2, which adds the genre column on databases that do not have it
    // yet.
    repairGenres(*db);

    logf("library: {}", file);
    return db;
}

std::string fileFingerprint(const std::string& path) {
    UniqueFd fd;
    struct stat st {};
    try {
        fd = openRegularFile(path, &st);
    } catch (const Error&) {
        return "";  // not a readable regular file: nothing to fingerprint
    }
    std::vector<uint8_t> buf(kFingerprintSpan);
    auto readAt = [&](off_t off) -> size_t {
        size_t got = 0;
        // pread may return less than asked or be interrupted, so it is repeated until the buffer
        // is full, the file ends or a real error occurs.
        while (got < buf.size()) {
            ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, off + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return got;
    };
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n = readAt(0);
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    // The two windows may overlap: a file of 10000 bytes is hashed over bytes 0 to 8191 and then
    // 1808 to 9999. Up to 8192 bytes the first window already covers everything.
    if (st.st_size > static_cast<off_t>(kFingerprintSpan)) {
        n = readAt(st.st_size - static_cast<off_t>(kFingerprintSpan));
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    return fmt::format("{:08x}", static_cast<uint32_t>(crc));
}

std::optional<ScanResult> libLoad(Library& db, const std::string& path) {
    struct stat st {};
    // A file that cannot be examined yields no analysis, but its row stays untouched.
    if (statPath(path, st) != 0) return std::nullopt;
    const int64_t mtime = st.st_mtime;

    int64_t storedMtime = 0;
    std::optional<std::string> storedHash;
    ScanResult r;
    std::vector<uint8_t> peaks, wave;
    try {
        Stmt q = db.prepare(
            "SELECT mtime, file_hash, lufs, bpm, silence_start_ms, silence_end_ms, duration_ms, sample_rate, "
            "band_peaks, waveform FROM tracks WHERE path=?");
        q.bind(1, path);
        if (!q.step()) return std::nullopt;
        storedMtime = q.int64(0);
        // Keeps a NULL hash apart from an empty one; without a stored hash a changed time counts
        // as changed content.
        if (!q.isNull(1)) storedHash = q.text(1);
        if (!q.isNull(2)) {
            r.LUFS = q.real(2);
            r.HasLUFS = true;
        }
        r.BPM = q.real(3);
        r.StartOffsetMs = toInt32(q.int64(4));
        r.EndOffsetMs = toInt32(q.int64(5));
        r.DurationMs = toInt32(q.int64(6));
        r.SampleRate = toInt32(q.int64(7));
        peaks = q.blob(8);
        wave = q.blob(9);
    } catch (const Error&) {
        return std::nullopt;
    }

    // With equal times the file's content is not read at all; the fingerprint is the costlier
    // second test.
    if (storedMtime != mtime) {
        const std::string fp = fileFingerprint(path);
        // An empty fingerprint means the file could not be read. libSave may have stored such an
        // empty text as well, so two empty values must not pass as a match.
        if (!fp.empty() && storedHash && fp == *storedHash) {
            db.exec("UPDATE tracks SET mtime=? WHERE path=?", mtime, path);
        } else {
            // Loudness and tempo are cleared too, because libSave writes only into NULL columns
            // and would otherwise keep the old content's values. Play count, rating and gain
            // adjustment are left alone.
            db.exec("UPDATE tracks SET lufs=NULL, bpm=NULL, silence_start_ms=NULL, silence_end_ms=NULL, "
                    "duration_ms=NULL, sample_rate=NULL, band_peaks=NULL, waveform=NULL, mtime=?, file_hash=? "
                    "WHERE path=?",
                    mtime, fp, path);
            return std::nullopt;
        }
    }

    r.BandPeaks = decodePeaks(peaks);
    if (!wave.empty()) r.Envelope = decodeEnvelope(wave);
    return r;
}

void libSave(Library& db, const std::string& path, const ScanResult& r) {
    struct stat st {};
    if (statPath(path, st) != 0) return;
    const int64_t mtime = st.st_mtime;
    const std::string fp = fileFingerprint(path);

    // Makes sure a row exists for the updates below. IGNORE leaves an existing row whole, where
    // REPLACE would reset its play count and rating.
    db.exec("INSERT OR IGNORE INTO tracks (path, mtime, file_hash) VALUES (?, ?, ?)", path, mtime, fp);
    db.exec("UPDATE tracks SET file_hash=? WHERE path=? AND file_hash IS NULL", fp, path);
    // The flag decides, not the number, since 0 is a possible loudness value. Tempo has no flag,
    // so there 0 stands for unknown.
    if (r.HasLUFS) db.exec("UPDATE tracks SET lufs=? WHERE path=? AND lufs IS NULL", r.LUFS, path);
    if (r.BPM > 0) db.exec("UPDATE tracks SET bpm=? WHERE path=? AND bpm IS NULL", r.BPM, path);

    // Blob holds only a pointer and a size, so both encoded vectors must stay alive until the
    // statement has run.
    const auto peaks = encodePeaks(r.BandPeaks);
    const auto wave = encodeEnvelope(r.Envelope);
    // COALESCE keeps what is stored: a duration of 180000 survives a new value of 179990. An empty
    // envelope binds a zero-length blob, which is not NULL and so fills the column; libLoad reads
    // it as no envelope, and the next opening sets it back to NULL because its length is not 2400.
    db.exec("UPDATE tracks SET silence_start_ms=COALESCE(silence_start_ms, ?), "
            "silence_end_ms=COALESCE(silence_end_ms, ?), duration_ms=COALESCE(duration_ms, ?), "
            "sample_rate=COALESCE(sample_rate, ?), band_peaks=COALESCE(band_peaks, ?), "
            "waveform=COALESCE(waveform, ?), mtime=? WHERE path=?",
            r.StartOffsetMs, r.EndOffsetMs, r.DurationMs, r.SampleRate, Blob{peaks.data(), peaks.size()},
            Blob{wave.data(), wave.size()}, mtime, path);
}

std::vector<std::string> localRoots(const std::vector<MusicPath>& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots)
        if (r.Type.empty() || r.Type == "local") out.push_back(r.Path);
    return out;
}

bool pathUnderRoot(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) return false;
    // The root directory needs its own case: the general test would look for a second slash at
    // path[1] and reject "/a".
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, root.size()) != root) return false;
    // The size comparison comes first, so the index is read only when the path is longer than the
    // root.
    return path.size() == root.size() || path[root.size()] == '/';
}

void removeFromLibraryIfLocal(const std::string& path, const std::vector<MusicPath>& roots) {
    // The folders are checked before a connection is opened, so a path outside the local roots
    // costs no database work.
    const Claim c = claimOf(path, rootStates(roots));
    if (c == Claim::None) return;
    if (c == Claim::Unavailable) {
        logf("library: keeping {}: its music folder is not available", path);
        return;
    }
    LibraryPtr db;
    try {
        db = openLibrary();
    } catch (const Error& e) {
        logWarn("library: {}", e.what());
        return;
    }
    deleteTrackRows(*db, path);
    logf("library: removed unplayable track {}", path);
}

void cleanupStaleTracks(const Settings& settings) {
    LibraryPtr db;
    try {
        db = openLibrary();
    } catch (const Error&) {
        return;
    }
    const auto roots = rootStates(settings.MusicPaths);
    if (roots.empty()) return;
    for (const auto& r : roots)
        if (!r.available) logf("library: music folder {} not available; keeping its tracks", r.path);

    std::vector<std::string> paths;
    try {
        // Temporary tracks are left out of the clean-up; a NULL flag counts as not temporary.
        Stmt q = db->prepare("SELECT path FROM tracks WHERE COALESCE(is_temp,0)=0");
        while (q.step()) paths.push_back(q.text(0));
    } catch (const Error&) {
        return;
    }
    std::vector<std::string> stale;
    // The statement above is already finished here, so nothing is still reading the table when the
    // deletions start.
    for (const auto& p : paths) {
        if (claimOf(p, roots) != Claim::Available) continue;
        struct stat st {};
        // Only ENOENT proves the file is gone. Other failures, such as a denied permission or an
        // I/O error, keep the row and with it the user's rating and play count.
        if (statPath(p, st) == ENOENT) stale.push_back(p);
    }
    if (stale.empty()) return;
    logf("library: removing {} stale tracks", stale.size());
    for (const auto& p : stale) deleteTrackRows(*db, p);
}

std::vector<uint8_t> encodePeaks(const std::array<double, 32>& peaks) {
    std::vector<uint8_t> out;
    out.reserve(kPeaksBytes);
    for (double v : peaks) {
        uint64_t bits;
        // memcpy takes over the exact bit pattern, which a pointer cast could not do without
        // breaking the aliasing rules.
        std::memcpy(&bits, &v, sizeof bits);
        putLE(out, bits, 8);
    }
    return out;
}

std::array<double, 32> decodePeaks(const std::vector<uint8_t>& blob) {
    std::array<double, 32> out{};
    // A short or missing blob is not decoded in part; bytes beyond the first 256 are ignored.
    if (blob.size() < kPeaksBytes) return out;
    for (size_t i = 0; i < out.size(); ++i) {
        uint64_t bits = getLE(blob.data() + 8 * i, 8);
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
}

// Four bytes per value: 300 pairs are 600 floats and thus the 2400 bytes that openLibraryIn
// demands of a stored waveform.
std::vector<uint8_t> encodeEnvelope(const std::vector<float>& env) {
    std::vector<uint8_t> out;
    out.reserve(env.size() * 4);
    for (float v : env) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        putLE(out, bits, 4);
    }
    return out;
}

std::vector<float> decodeEnvelope(const std::vector<uint8_t>& blob) {
    // Integer division drops an incomplete last value, so 2402 bytes give 600 floats and the loop
    // stays inside the blob.
    std::vector<float> out(blob.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        auto bits = static_cast<uint32_t>(getLE(blob.data() + 4 * i, 4));
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
}

TrackLyrics libTrackKey(Library& db, const std::string& path) {
    TrackLyrics k;
    try {
        Stmt q = db.prepare(
            "SELECT COALESCE(title,''), COALESCE(artist,''), COALESCE(duration_ms,0) FROM tracks WHERE path=?");
        q.bind(1, path);
        if (q.step()) {
            k.Title = q.text(0);
            k.Artist = q.text(1);
            k.DurationMs = q.int64(2);
        }
    } catch (const Error&) {
    }
    return k;
}

void libFindLyrics(Library& db, TrackLyrics& key) {
    // Clears the results first, so a reused key cannot keep the lyrics of an earlier lookup when
    // the query fails or finds nothing.
    key.Found = false;
    key.Lrc.clear();
    key.Plain.clear();
    try {
        // Title and artist must match exactly; duration only ranks the rows. For a key of 200000,
        // rows at 198000 and 202000 are equally near, and the second sort term picks 198000.
        Stmt q = db.prepare(
            "SELECT COALESCE(lrc_text,''), COALESCE(plain_text,'') FROM meta_lyrics WHERE title=? AND artist=? "
            "ORDER BY ABS(duration_ms - ?), duration_ms LIMIT 1");
        q.bindAll(key.Title, key.Artist, key.DurationMs);
        if (q.step()) {
            key.Found = true;
            key.Lrc = q.text(0);
            key.Plain = q.text(1);
        }
    } catch (const Error&) {
    }
}

std::optional<TrackLyrics> libLyricsForTrack(Library& db, const TrackInfo& entry) {
    TrackLyrics k = libTrackKey(db, entry.Path);
    // The tags are loaded once, so the null test and both reads below use the same object.
    if (auto tags = entry.Tags.load(); k.Title.empty() && tags) {
        // Title and artist are replaced together, so they come from one source even if the row had
        // an artist. The duration stays the row's, or 0 without one, in which case the lyrics with
        // the duration closest to zero win.
        k.Title = tags->Title;
        k.Artist = tags->Artist;
    }
    if (k.Title.empty()) return std::nullopt;
    libFindLyrics(db, k);
    return k;
}

} // namespace velmo::library
