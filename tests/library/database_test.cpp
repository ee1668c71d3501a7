// The library database: schema and migrations, fingerprints, the analysis
// cache with its invalidation rules, removal and the start-up clean-up, and
// the lyrics lookup.
#include "core/error.h"
#include "core/messages.h"
#include "lib_test_env.h"
#include "library/library.h"
#include "library/tags.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace velmo::library {
namespace {

using namespace velmo::libtest;

// Gives the column names in declaration order. A table that does not exist yields no rows and so
// an empty vector, which the migration test uses to tell whether a table was made.
std::vector<std::string> columnsOf(Library& db, const std::string& table) {
    std::vector<std::string> out;
    Stmt q = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    while (q.step()) out.push_back(q.text(0));
    return out;
}

std::string pragma(Library& db, const std::string& name) {
    Stmt q = db.prepare("PRAGMA " + name);
    return q.step() ? q.text(0) : "";
}

// An analysis with every measurement present. The cache tests compare against its numbers directly
// (-9.5, 120, 181000, 123), so a change here has to be carried over to them.
ScanResult sampleResult() {
    ScanResult r;
    r.LUFS = -9.5;
    r.HasLUFS = true;
    for (int i = 0; i < 32; ++i) r.BandPeaks[i] = 0.01 * i + 0.5;
    r.StartOffsetMs = 120;
    r.EndOffsetMs = 181000;
    r.DurationMs = 183500;
    r.SampleRate = 44100;
    r.BPM = 123;
    // 600 floats of 4 bytes make the 2400-byte waveform blob that survives an open; any other
    // length would be cleared by the next openLibrary.
    for (int i = 0; i < 600; ++i) r.Envelope.push_back(static_cast<float>(i) / 600.0f);
    return r;
}

// ---------------------------------------------------------------- schema

using OpenTest = LibTest;

// Pins the exact schema. A new tracks column has to be added to the ordered list here and to the
// count of 27, which the migration test checks too.
TEST_F(OpenTest, CreatesCurrentSchemaAndLogsPath) {
    auto db = openLibrary();
    EXPECT_EQ(db->file(), dbFile());
    EXPECT_TRUE(logged("library: " + dbFile()));
    EXPECT_EQ(columnsOf(*db, "tracks"),
              (std::vector<std::string>{"path", "mtime", "file_hash", "lufs", "bpm", "silence_start_ms",
                                        "silence_end_ms", "duration_ms", "sample_rate", "band_peaks", "play_count",
                                        "last_played", "rating", "gain_adjust", "is_temp", "created_at", "hidden",
                                        "waveform", "title", "artist", "album", "album_artist", "year", "genre",
                                        "track_num", "track_total", "disc_num"}));
    EXPECT_EQ(columnsOf(*db, "meta_artists"), (std::vector<std::string>{"artist", "bio", "image_url", "fetched_at"}));
    EXPECT_EQ(columnsOf(*db, "meta_albums"),
              (std::vector<std::string>{"artist", "album", "image_url", "description", "track_count", "year",
                                        "fetched_at"}));
    EXPECT_EQ(columnsOf(*db, "meta_lyrics"),
              (std::vector<std::string>{"title", "artist", "duration_ms", "lrc_text", "plain_text", "fetched_at"}));
    EXPECT_EQ(columnsOf(*db, "enrich_queue"), (std::vector<std::string>{"path", "added_at", "attempts"}));
    // WAL mode is stored in the database file, but the busy timeout belongs to one connection.
    // That is why the timeout is checked again on the second connection below.
    EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*db, "busy_timeout"), "5000");

    // Every open runs the whole set-up again and finds nothing to change.
    ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, title) VALUES ('/a', 1, 'T')"));
    // The first connection is still open here, so the repeated set-up also has to work beside a
    // live one.
    auto again = openLibrary();
    EXPECT_EQ(columnsOf(*again, "tracks").size(), 27u);
    EXPECT_EQ(track(*again, "title", "/a"), "T");
    EXPECT_EQ(pragma(*again, "busy_timeout"), "5000");
}

TEST_F(OpenTest, MigratesAnOldDatabaseKeepingItsRows) {
    // SQLite creates a missing database file but not a missing folder, and openLibrary has not run
    // yet to make it.
    std::filesystem::create_directories(dataDir());
    {
        // The first released layout: no flags, no waveform, no tag columns,
        // no attempt counter in the lyrics queue.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dbFile().c_str(), &raw), SQLITE_OK);
        // Built straight on the raw handle, because openLibrary would create the current tables
        // first and the CREATE TABLE statements below would then fail. The block ends this
        // object's life before the migrating open.
        Library old(raw, dbFile());
        ASSERT_TRUE(execSql(old, R"(
            CREATE TABLE tracks (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, file_hash TEXT, lufs REAL,
                bpm REAL, silence_start_ms INTEGER, silence_end_ms INTEGER, duration_ms INTEGER,
                sample_rate INTEGER, band_peaks BLOB, play_count INTEGER NOT NULL DEFAULT 0,
                last_played INTEGER, rating INTEGER NOT NULL DEFAULT 0, gain_adjust REAL NOT NULL DEFAULT 0.0,
                created_at INTEGER);
            CREATE TABLE enrich_queue (path TEXT PRIMARY KEY, added_at INTEGER);
            INSERT INTO tracks (path, mtime, file_hash, lufs, play_count, rating)
                VALUES ('/music/a.mp3', 100, '0badf00d', -8.5, 7, 4);
            INSERT INTO enrich_queue (path, added_at) VALUES ('/music/a.mp3', 50);)"));
    }
    auto db = openLibrary();
    // The old table has 15 columns; is_temp, hidden, waveform and nine tag columns bring it to 27.
    // Only the count is compared, since a column added to an existing table goes to the end, while
    // a fresh schema has is_temp before created_at.
    EXPECT_EQ(columnsOf(*db, "tracks").size(), 27u);
    EXPECT_EQ(track(*db, "lufs", "/music/a.mp3"), "-8.5");
    EXPECT_EQ(track(*db, "file_hash", "/music/a.mp3"), "0badf00d");
    EXPECT_EQ(track(*db, "play_count", "/music/a.mp3"), "7");
    EXPECT_EQ(track(*db, "rating", "/music/a.mp3"), "4");
    // Flags added to an old row must read 0, not NULL, while the added waveform and tag columns
    // start as NULL. The helper returns the text "NULL" for the latter, so the two cases cannot be
    // confused.
    EXPECT_EQ(track(*db, "hidden", "/music/a.mp3"), "0");
    EXPECT_EQ(track(*db, "is_temp", "/music/a.mp3"), "0");
    EXPECT_EQ(track(*db, "waveform", "/music/a.mp3"), "NULL");
    EXPECT_EQ(track(*db, "title", "/music/a.mp3"), "NULL");
    EXPECT_EQ(cell(*db, "enrich_queue", "attempts", "path", "/music/a.mp3"), "0");
    EXPECT_EQ(cell(*db, "enrich_queue", "added_at", "path", "/music/a.mp3"), "50");
    for (auto t : {"meta_artists", "meta_albums", "meta_lyrics"}) EXPECT_FALSE(columnsOf(*db, t).empty()) << t;
}

// The rows are written after the first open has done its set-up, so it is the second open that has
// to find and repair them.
TEST_F(OpenTest, OpenClearsOddWaveformsAndRepairsNumericGenres) {
    {
        auto db = openLibrary();
        Stmt ins = db->prepare("INSERT INTO tracks (path, mtime, waveform, genre) VALUES (?, 1, ?, ?)");
        // The full blob is 600 floats of 4 bytes; the half one holds 300 valid floats, so it is
        // rejected for its length alone and not for its content.
        const std::vector<uint8_t> full(2400, 1), half(1200, 1);
        struct Row {
            const char* path;
            const std::vector<uint8_t>* wave;
            const char* genre;
        } rows[] = {
            {"/full", &full, "17"},       {"/half", &half, "(17)"},   {"/none", nullptr, "17 Rock"},
            {"/jazz", nullptr, "Jazz"},   {"/last", nullptr, "147"},  {"/over", nullptr, "148"},
            {"/pad", nullptr, "  17"},
        };
        for (const auto& r : rows) {
            // A statement prepared anew for each row has no bindings left from the row before.
            // Where there is no wave, parameter 2 stays unbound, which SQLite stores as NULL.
            Stmt s = db->prepare("INSERT INTO tracks (path, mtime, waveform, genre) VALUES (?, 1, ?, ?)");
            s.bind(1, r.path).bind(3, r.genre);
            if (r.wave) s.bind(2, Blob{r.wave->data(), r.wave->size()});
            s.run();
        }
    }
    auto db = openLibrary();
    EXPECT_EQ(track(*db, "waveform", "/full"), "blob:2400");
    EXPECT_EQ(track(*db, "waveform", "/half"), "NULL");
    // 147 and 148 mark the upper end of the decoded range: the first becomes a name, the second
    // stays as text. "17 Rock" shows that a leading digit is not enough; the whole value has to be
    // a number.
    const std::pair<const char*, const char*> genres[] = {
        {"/full", "Rock"},      // digits only: decoded
        {"/half", "(17)"},      // does not start with a digit: untouched
        {"/none", "17 Rock"},   // not a number: stays
        {"/jazz", "Jazz"},      {"/last", "SynthPop"}, {"/over", "148"},
        {"/pad", "  17"},       // starts with a blank, so the repair never looks at it
    };
    for (auto [path, want] : genres) EXPECT_EQ(track(*db, "genre", path), want) << path;
}

TEST_F(OpenTest, FailsWhenTheDatabaseCannotBeMade) {
    // The data folder's place is taken by a file.
    std::filesystem::create_directories(root_ + "/data/zq.orvane");
    // With a plain file at the folder's path, neither the folder nor a database inside it can be
    // made.
    writeAll(dataDir(), "x");
    EXPECT_THROW(openLibrary(), Error);

    // A file that is not a database.
    std::filesystem::remove(dataDir());
    std::filesystem::create_directories(dataDir());
    // The file needs content, because SQLite takes an empty file for a new database. Opening alone
    // does not read the header, so the error only comes up once a statement touches the file.
    writeAll(dbFile(), std::string(4096, 'z'));
    EXPECT_THROW(openLibrary(), Error);
}

TEST_F(OpenTest, SecondConnectionWaitsForAWriterInsteadOfFailing) {
    auto a = openLibrary();
    auto b = openLibrary();
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and the lock
    // stays held until the other thread commits.
    ASSERT_TRUE(execSql(*a, "BEGIN IMMEDIATE; INSERT INTO tracks (path, mtime) VALUES ('/a', 1)"));
    // The writer holds its lock a while after the second connection began
    // to write, then commits; the second write can only end after that.
    std::atomic<bool> writing{false};
    std::atomic<std::chrono::steady_clock::rep> committing{0};
    // The thread uses connection a while the main thread uses only b, so no connection is shared
    // between threads at the same time.
    std::thread commit([&] {
        while (!writing) std::this_thread::yield();
        // Long enough for the second write to run into the lock, and far below the 5000 ms busy
        // timeout after which that write would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the COMMIT on purpose. If it were taken after, the main thread could finish
        // its write and read the clock first, and a correct run would fail the comparison.
        committing = std::chrono::steady_clock::now().time_since_epoch().count();
        execSql(*a, "COMMIT");
    });
    writing = true;
    EXPECT_TRUE(b->exec("INSERT INTO tracks (path, mtime) VALUES (?, ?)", "/b", 2));
    const auto wrote = std::chrono::steady_clock::now().time_since_epoch().count();
    // Joined before the comparison, so that the commit time has surely been stored. Had the write
    // failed early, the value might still be 0 and the check would pass for nothing.
    commit.join();
    EXPECT_GE(wrote, committing.load()) << "the second write did not wait for the commit";
    EXPECT_EQ(track(*b, "mtime", "/a"), "1");
    EXPECT_EQ(track(*b, "mtime", "/b"), "2");
}

// ---------------------------------------------------------------- fingerprint

using FingerprintTest = LibTest;

// The fingerprint is a CRC-32 printed as eight hex digits. An empty file gives "00000000" and an
// unreadable one "", so callers can tell the two apart.
TEST_F(FingerprintTest, ChecksumsFirstAndLastEightKiB) {
    EXPECT_EQ(fileFingerprint(file("digits", "123456789")), "cbf43926");  // the common CRC-32 check value
    EXPECT_EQ(fileFingerprint(file("empty", "")), "00000000");
    EXPECT_EQ(fileFingerprint(root_ + "/missing"), "");

    // Sizes around the two ranges: the second range starts 8192 bytes before
    // the end and overlaps the first for files below 16384 bytes.
    for (size_t size : {8192u, 8193u, 16383u, 40000u}) {
        std::string data(size, '\0');
        // The pattern repeats every 251 bytes, and 8192 is not a multiple of that, so a range that
        // starts at the wrong offset gives other bytes and another checksum.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
        const std::string p = file(std::to_string(size) + ".bin", data);
        uLong c = crc32(0, reinterpret_cast<const Bytef*>(data.data()), std::min<uInt>(8192, size));
        // Passing the first checksum in continues it, so the result is the CRC of both ranges
        // joined. With 8193 bytes the second range starts at byte 1, and 8191 bytes are counted
        // twice; with 16383 only byte 8191 is.
        if (size > 8192) c = crc32(c, reinterpret_cast<const Bytef*>(data.data() + size - 8192), 8192);
        char want[9];
        std::snprintf(want, sizeof want, "%08lx", c);
        EXPECT_EQ(fileFingerprint(p), want) << size;

        if (size == 40000) {
            std::string mid = data;
            // For 40000 bytes the ranges are 0 to 8191 and 31808 to 39999. A change at 20000
            // therefore goes unnoticed, which is the accepted price of not reading the whole file.
            mid[20000] ^= 1;  // outside both ranges
            EXPECT_EQ(fileFingerprint(file("mid", mid)), want);
            std::string tail = data;
            tail[size - 1] ^= 1;
            EXPECT_NE(fileFingerprint(file("tail", tail)), want);
        }
    }
}

// ---------------------------------------------------------------- analysis cache

using CacheTest = LibTest;

TEST_F(CacheTest, SaveThenLoadGivesTheAnalysisBack) {
    auto db = openLibrary();
    const std::string p = file("music/a.flac", std::string(30000, 'a'));
    setMtime(p, 1000);
    const ScanResult r = sampleResult();
    libSave(*db, p, r);

    EXPECT_EQ(track(*db, "mtime", p), "1000");
    EXPECT_EQ(track(*db, "file_hash", p), fileFingerprint(p));
    // 32 doubles of 8 bytes make 256, and 600 floats of 4 bytes make 2400.
    EXPECT_EQ(track(*db, "band_peaks", p), "blob:256");
    EXPECT_EQ(track(*db, "waveform", p), "blob:2400");

    auto got = libLoad(*db, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->LUFS, r.LUFS);
    EXPECT_TRUE(got->HasLUFS);
    // Compared exactly, without a tolerance: the blobs hold the raw bits, so even values such as
    // 0.51 must come back unchanged.
    EXPECT_EQ(got->BandPeaks, r.BandPeaks);
    EXPECT_EQ(got->StartOffsetMs, 120);
    EXPECT_EQ(got->EndOffsetMs, 181000);
    EXPECT_EQ(got->DurationMs, 183500);
    EXPECT_EQ(got->SampleRate, 44100);
    EXPECT_EQ(got->BPM, 123);
    EXPECT_EQ(got->Envelope, r.Envelope);

    // The stored waveform survives the next open (it has the full size).
    auto db2 = openLibrary();
    ASSERT_TRUE(libLoad(*db2, p));
    EXPECT_EQ(libLoad(*db2, p)->Envelope.size(), 600u);
}

TEST_F(CacheTest, NothingForUnknownOrVanishedFiles) {
    auto db = openLibrary();
    const std::string p = file("music/new.mp3");
    EXPECT_FALSE(libLoad(*db, p));  // no row

    // Saving for a file that does not exist must leave no row behind, not even one without a time
    // or fingerprint.
    libSave(*db, root_ + "/music/missing.mp3", sampleResult());
    EXPECT_EQ(track(*db, "mtime", root_ + "/music/missing.mp3"), "no row");

    libSave(*db, p, sampleResult());
    std::filesystem::remove(p);
    EXPECT_FALSE(libLoad(*db, p));  // row, but no file
}

TEST_F(CacheTest, TouchedFileKeepsItsAnalysis) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3", std::string(20000, 'x'));
    setMtime(p, 1000);
    libSave(*db, p, sampleResult());
    setMtime(p, 2000);

    // Loading also writes. The time differs but the fingerprint matches, so the analysis is kept
    // and the stored mtime moves from 1000 to 2000.
    auto got = libLoad(*db, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->LUFS, -9.5);
    EXPECT_EQ(track(*db, "mtime", p), "2000");
}

TEST_F(CacheTest, ChangedContentClearsTheAnalysisOnly) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3", std::string(20000, 'x'));
    setMtime(p, 1000);
    libSave(*db, p, sampleResult());
    ASSERT_TRUE(db->exec("UPDATE tracks SET title='T', genre='Rock', hidden=1, is_temp=1, rating=5 WHERE path=?", p));

    // The new content has the same length, so the size gives no hint. The time is set afterwards
    // because writing the file changes it.
    writeAll(p, std::string(20000, 'y'));
    setMtime(p, 3000);
    EXPECT_FALSE(libLoad(*db, p));
    for (auto col : {"lufs", "bpm", "silence_start_ms", "silence_end_ms", "duration_ms", "sample_rate", "band_peaks",
                     "waveform"})
        EXPECT_EQ(track(*db, col, p), "NULL") << col;
    // The load that found the change has already stored the new time and fingerprint, although it
    // returned nothing.
    EXPECT_EQ(track(*db, "mtime", p), "3000");
    EXPECT_EQ(track(*db, "file_hash", p), fileFingerprint(p));
    EXPECT_EQ(track(*db, "title", p), "T");
    EXPECT_EQ(track(*db, "genre", p), "Rock");
    EXPECT_EQ(track(*db, "hidden", p), "1");
    EXPECT_EQ(track(*db, "is_temp", p), "1");
    EXPECT_EQ(track(*db, "rating", p), "5");

    // The next analysis fills the cleared columns again.
    ScanResult r = sampleResult();
    // A value other than the first -9.5 proves that the load below returns the new analysis. The
    // save can store it only because the columns were cleared to NULL.
    r.LUFS = -12;
    libSave(*db, p, r);
    ASSERT_TRUE(libLoad(*db, p));
    EXPECT_EQ(libLoad(*db, p)->LUFS, -12);
}

TEST_F(CacheTest, ChangedTimeWithoutStoredFingerprintCountsAsChanged) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3");
    setMtime(p, 1000);
    libSave(*db, p, sampleResult());
    // Without a stored fingerprint there is nothing to show that the content stayed the same, so
    // one step in time, from 1000 to 1001, is enough to drop the analysis.
    ASSERT_TRUE(db->exec("UPDATE tracks SET file_hash=NULL WHERE path=?", p));
    setMtime(p, 1001);
    EXPECT_FALSE(libLoad(*db, p));
    EXPECT_EQ(track(*db, "lufs", p), "NULL");
}

TEST_F(CacheTest, SaveNeverOverwritesStoredValues) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3");
    setMtime(p, 1000);
    // Loudness and tempo from tags, and a silence end measured as 0.
    ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, lufs, bpm, silence_end_ms) VALUES (?, 1000, -7.2, 90, 0)",
                         p));
    setMtime(p, 1500);
    libSave(*db, p, sampleResult());
    EXPECT_EQ(track(*db, "lufs", p), "-7.2");
    EXPECT_EQ(track(*db, "bpm", p), "90");
    // A stored 0 is a measurement, not a gap. Only NULL columns are filled, so a test for zero in
    // the save would wrongly replace this with 181000.
    EXPECT_EQ(track(*db, "silence_end_ms", p), "0");
    EXPECT_EQ(track(*db, "silence_start_ms", p), "120");
    EXPECT_EQ(track(*db, "mtime", p), "1500");  // always the file's current time
    EXPECT_EQ(track(*db, "file_hash", p), fileFingerprint(p));

    // A second analysis with other values changes nothing stored.
    ScanResult other;
    other.LUFS = -20;
    other.HasLUFS = true;
    other.StartOffsetMs = 5;
    // This envelope has the full 600 values, so its length cannot be the reason that it is not
    // stored.
    other.Envelope.assign(600, 0.5f);
    libSave(*db, p, other);
    EXPECT_EQ(track(*db, "silence_start_ms", p), "120");
    EXPECT_EQ(libLoad(*db, p)->Envelope, sampleResult().Envelope);
}

TEST_F(CacheTest, MissingMeasurementsStayEmpty) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3");
    ScanResult r;  // no loudness, no tempo, no envelope
    r.DurationMs = 500;
    libSave(*db, p, r);
    // HasLUFS decides whether loudness is written. The tempo has no such flag: 0 stands for
    // unknown, is stored as NULL and reads back as 0.
    EXPECT_EQ(track(*db, "lufs", p), "NULL");
    EXPECT_EQ(track(*db, "bpm", p), "NULL");
    EXPECT_EQ(track(*db, "waveform", p), "blob:0");  // empty, not NULL
    auto got = libLoad(*db, p);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->HasLUFS);
    EXPECT_EQ(got->BPM, 0);
    EXPECT_TRUE(got->Envelope.empty());
    EXPECT_EQ(got->DurationMs, 500);

    // A short envelope is kept until the next open clears it.
    const std::string q = file("music/short.mp3");
    // 200 floats take 800 bytes. Save and load both accept that length; only the set-up in
    // openLibrary insists on 2400.
    r.Envelope.assign(200, 0.25f);
    libSave(*db, q, r);
    EXPECT_EQ(libLoad(*db, q)->Envelope.size(), 200u);
    auto db2 = openLibrary();
    EXPECT_EQ(track(*db2, "waveform", q), "NULL");
    // The empty blob goes the same way as the short one, so after a reopen both files have NULL,
    // the state in which a later save can fill the column.
    EXPECT_EQ(track(*db2, "waveform", p), "NULL");
    EXPECT_TRUE(libLoad(*db2, q)->Envelope.empty());
}

TEST_F(CacheTest, OddBlobsReadBackSafely) {
    auto db = openLibrary();
    const std::string p = file("music/a.mp3");
    libSave(*db, p, sampleResult());
    const std::vector<uint8_t> shortPeaks(255, 0x40), wave(10, 0);  // 2 floats and 2 stray bytes
    Stmt s = db->prepare("UPDATE tracks SET band_peaks=?, waveform=? WHERE path=?");
    s.bindAll(Blob{shortPeaks.data(), shortPeaks.size()}, Blob{wave.data(), wave.size()}, p).run();
    auto got = libLoad(*db, p);
    ASSERT_TRUE(got);
    // One byte short of 256 discards all 32 peaks, though 31 doubles would be complete. The
    // waveform is more lenient: 10 bytes give two floats, and the last two bytes are dropped.
    EXPECT_EQ(got->BandPeaks, (std::array<double, 32>{}));
    EXPECT_EQ(got->Envelope, (std::vector<float>{0.0f, 0.0f}));
}

// The blobs live on in existing databases, so their byte layout must not change. Setting the first
// and last peak pins the element order as well as the byte order.
TEST(BlobEncoding, LittleEndianIEEEValues) {
    std::array<double, 32> peaks{};
    peaks[0] = 1.0;
    peaks[31] = -2.5;
    auto b = encodePeaks(peaks);
    ASSERT_EQ(b.size(), 256u);
    // 1.0 as a double is 0x3FF0000000000000, stored lowest byte first, which puts f0 3f at the
    // end. In the same way -2.5 is 0xC004000000000000.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x04, 0xc0}));
    EXPECT_EQ(decodePeaks(b), peaks);

    auto e = encodeEnvelope({1.0f, -0.5f});
    EXPECT_EQ(e, (std::vector<uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf}));
    EXPECT_EQ(decodeEnvelope(e), (std::vector<float>{1.0f, -0.5f}));
}

// ---------------------------------------------------------------- removal

struct RootCase {
    // Becomes part of the test's name, so it has to be unique and may hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<MusicPath> roots;  // "@" stands for the test folder
    const char* track;             // under the test folder
    bool removed;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

// Also used by a plain TEST_F below, which has no parameter and therefore must not call GetParam.
class RemovalTest : public LibTest, public ::testing::WithParamInterface<RootCase> {};

// The cases are built before a fixture and its test folder exist, so they carry "@" and get the
// real folder here. With the root "/tmp/t", "@/m" becomes "/tmp/t/m"; paths without the mark pass
// through unchanged.
std::vector<MusicPath> rooted(const std::vector<MusicPath>& in, const std::string& root) {
    std::vector<MusicPath> out = in;
    for (auto& m : out)
        if (!m.Path.empty() && m.Path[0] == '@') m.Path = root + m.Path.substr(1);
    return out;
}

TEST_P(RemovalTest, RemovesOnlyUnderAnAvailableLocalRoot) {
    const RootCase& c = GetParam();
    file("m/other.mp3");  // the music folders hold something
    file("music2/other.mp3");
    std::filesystem::create_directories(root_ + "/empty");
    // The track's file really exists, so what decides the removal is the root it lies under and
    // not a missing file.
    const std::string p = file(c.track);
    {
        auto db = openLibrary();
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime) VALUES (?, 1)", p));
        ASSERT_TRUE(db->exec("INSERT INTO enrich_queue (path, added_at) VALUES (?, 1)", p));
    }
    // Takes no Library, so it has to reach the database by itself. The rows are committed and the
    // block above has ended before it runs, and the result is read through a new connection.
    removeFromLibraryIfLocal(p, rooted(c.roots, root_));
    auto db = openLibrary();
    EXPECT_EQ(track(*db, "mtime", p), c.removed ? "no row" : "1");
    EXPECT_EQ(cell(*db, "enrich_queue", "added_at", "path", p), c.removed ? "no row" : "1");
    EXPECT_EQ(logged("library: removed unplayable track " + p), c.removed);
}

// An empty type counts as local. In second_root the folder "x" does not exist, which must not stop
// the search before "m" is tried. In name_prefix_only the text "/m" begins "/music2", but it is
// another folder.
INSTANTIATE_TEST_SUITE_P(
    Roots, RemovalTest,
    ::testing::Values(
        RootCase{"local", {{"@/m", "local", ""}}, "m/bad.mp3", true},
        RootCase{"untyped", {{"@/m", "", ""}}, "m/sub/bad.mp3", true},
        RootCase{"trailing_slash", {{"@/m/", "local", ""}}, "m/bad.mp3", true},
        RootCase{"second_root", {{"@/x", "local", ""}, {"@/m", "local", ""}}, "m/bad.mp3", true},
        RootCase{"not_local", {{"@/m", "smb", ""}}, "m/bad.mp3", false},
        RootCase{"outside", {{"@/m", "local", ""}}, "elsewhere/bad.mp3", false},
        RootCase{"name_prefix_only", {{"@/m", "local", ""}}, "music2/bad.mp3", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemovalTest, KeepsRowsWhenTheRootFolderIsNotThere) {
    // The card holding the root is not mounted: its folder is gone, or only
    // the empty mount point is left. The file is unplayable for that reason
    // alone, and its row (analysis, tags, hidden flag) must survive.
    std::filesystem::create_directories(root_ + "/mnt");
    // "card" is never created and "mnt" stays empty. Both must count as unavailable; a check for
    // existence alone would let the second one through and lose its rows.
    for (const std::string& root : {root_ + "/card", root_ + "/mnt"}) {
        const std::string p = root + "/a.mp3";
        {
            auto db = openLibrary();
            ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, hidden) VALUES (?, 1, 1)", p));
        }
        removeFromLibraryIfLocal(p, {{root, "local", ""}});
        auto db = openLibrary();
        EXPECT_EQ(track(*db, "hidden", p), "1") << root;
    }
}

TEST(PathUnderRoot, WholePathElements) {
    // A path counts as under itself, and a slash at the end of the root makes no difference. "/"
    // contains every absolute path tried here, while an empty root contains nothing. "/m/a" is a
    // text prefix of "/m/a.mp3" but ends inside a file name.
    const struct {
        const char* path;
        const char* root;
        bool under;
    } cases[] = {
        {"/m/a.mp3", "/m", true},       {"/m", "/m", true},         {"/m/a.mp3", "/m/", true},
        {"/music2/a.mp3", "/m", false}, {"/ma.mp3", "/m", false},   {"/a.mp3", "/", true},
        {"/a.mp3", "", false},          {"rel/a.mp3", "rel", true}, {"/m/a.mp3", "/m/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pathUnderRoot(c.path, c.root), c.under) << c.path << " in " << c.root;
}

// ---------------------------------------------------------------- stale clean-up

using CleanupTest = LibTest;

TEST_F(CleanupTest, RemovesVanishedFilesOfAvailableRootsOnly) {
    const std::string kept = file("m/kept.mp3");
    const std::string gone = root_ + "/m/gone.mp3";
    // Missing from an available root like the other one, but its row is marked is_temp, and such
    // rows are left alone.
    const std::string goneTemp = root_ + "/m/upload.mp3";
    const std::string sibling = root_ + "/music2/gone.mp3";  // shares only a name prefix with /m
    const std::string card = root_ + "/card/song.mp3";       // root folder missing
    const std::string mount = root_ + "/mnt/song.mp3";       // root folder empty (mount point)
    const std::string remote = root_ + "/net/song.mp3";      // not a local root
    const std::string outside = root_ + "/else/song.mp3";
    file("music2/x.mp3");
    std::filesystem::create_directories(root_ + "/mnt");
    {
        auto db = openLibrary();
        for (const auto& p : {kept, gone, sibling, card, mount, remote, outside}) {
            ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, lufs, hidden) VALUES (?, 1, -9, 1)", p));
            ASSERT_TRUE(db->exec("INSERT INTO enrich_queue (path, added_at) VALUES (?, 1)", p));
        }
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime, is_temp) VALUES (?, 1, 1)", goneTemp));
    }
    Settings s;
    // The empty type of "mnt" makes it a local root, so only its being empty protects its track.
    // Nothing here covers "music2" or "else", so their missing files are not judged at all.
    s.MusicPaths = {{root_ + "/m", "local", "Phone"},
                    {root_ + "/card", "local", "Card"},
                    {root_ + "/mnt", "", "Disk"},
                    {root_ + "/net", "smb", "NAS"}};
    cleanupStaleTracks(s);

    auto db = openLibrary();
    EXPECT_EQ(track(*db, "mtime", gone), "no row");
    EXPECT_EQ(cell(*db, "enrich_queue", "added_at", "path", gone), "no row");
    for (const auto& p : {kept, sibling, card, mount, remote, outside}) {
        EXPECT_EQ(track(*db, "hidden", p), "1") << p;
        EXPECT_EQ(track(*db, "lufs", p), "-9") << p;
        EXPECT_EQ(cell(*db, "enrich_queue", "added_at", "path", p), "1") << p;
    }
    EXPECT_EQ(track(*db, "is_temp", goneTemp), "1");
    // The count is 1 and not 2 because the missing temporary track is not among the stale ones.
    EXPECT_TRUE(logged("library: removing 1 stale tracks"));
    EXPECT_TRUE(logged("library: music folder " + root_ + "/card not available; keeping its tracks"));
}

TEST_F(CleanupTest, NestedRootMissingProtectsItsTracks) {
    // A card mounted inside the home music folder is not there: the outer
    // root exists, the inner one does not.
    file("home/a.mp3");
    const std::string onCard = root_ + "/home/card/b.mp3";
    {
        auto db = openLibrary();
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime) VALUES (?, 1)", onCard));
    }
    Settings s;
    // The track lies under both roots, and the outer one is available. It is listed first, so code
    // that stopped at the first matching root would delete the row; one unavailable root above a
    // track has to be enough to keep it.
    s.MusicPaths = {{root_ + "/home", "local", ""}, {root_ + "/home/card", "local", ""}};
    cleanupStaleTracks(s);
    auto db = openLibrary();
    EXPECT_EQ(track(*db, "mtime", onCard), "1");
}

TEST_F(CleanupTest, NothingWithoutLocalRootsOrStaleRows) {
    const std::string gone = root_ + "/m/gone.mp3";
    {
        auto db = openLibrary();
        ASSERT_TRUE(db->exec("INSERT INTO tracks (path, mtime) VALUES (?, 1)", gone));
    }
    Settings s;
    s.MusicPaths = {{root_ + "/m", "smb", ""}};
    cleanupStaleTracks(s);
    s.MusicPaths.clear();
    cleanupStaleTracks(s);
    auto db = openLibrary();
    EXPECT_EQ(track(*db, "mtime", gone), "1");
    // rfind with position 0 matches only at the start of the line, so this checks that no removal
    // was announced, not even one of 0 tracks.
    for (const auto& l : logs()) EXPECT_EQ(l.rfind("library: removing", 0), std::string::npos) << l;
}

// ---------------------------------------------------------------- lyrics lookup

using LyricsTest = LibTest;

TEST_F(LyricsTest, PicksTheRowNearestInDuration) {
    auto db = openLibrary();
    // The lyrics rows give no column names and so depend on the table's column order. For a track
    // of 230000 ms the distances are 230000, 30000 and 10000, so the 240000 row wins. The other
    // artist's row fits exactly and must still lose.
    ASSERT_TRUE(execSql(*db, R"(
        INSERT INTO tracks (path, mtime, title, artist, duration_ms) VALUES ('/a.mp3', 1, 'Song', 'Band', 230000);
        INSERT INTO tracks (path, mtime) VALUES ('/untitled.mp3', 1);
        INSERT INTO meta_lyrics VALUES ('Song', 'Band', 0, NULL, 'embedded', 0);
        INSERT INTO meta_lyrics VALUES ('Song', 'Band', 200000, '[00:01.00]early', 'early', 5);
        INSERT INTO meta_lyrics VALUES ('Song', 'Band', 240000, '[00:01.00]near', NULL, 5);
        INSERT INTO meta_lyrics VALUES ('Song', 'Other', 230000, 'wrong artist', 'x', 5);)"));

    TrackInfo entry;
    entry.Path = "/a.mp3";
    auto got = libLyricsForTrack(*db, entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Title, "Song");
    // This is the track's own duration from its row, not the 240000 of the lyrics that were
    // chosen.
    EXPECT_EQ(got->DurationMs, 230000);
    EXPECT_TRUE(got->Found);
    EXPECT_EQ(got->Lrc, "[00:01.00]near");
    EXPECT_EQ(got->Plain, "");  // NULL reads as empty

    // No title in the row: the entry's tags give title and artist; the
    // duration stays 0, so the embedded lyrics (duration 0) match.
    TrackInfo tagged;
    tagged.Path = "/untitled.mp3";
    auto tags = std::make_shared<TrackTags>();
    tags->Title = "Song";
    tags->Artist = "Band";
    tagged.Tags = tags;
    got = libLyricsForTrack(*db, tagged);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Plain, "embedded");

    // Neither a title in the row nor tags: no lookup at all.
    TrackInfo bare;
    bare.Path = "/untitled.mp3";
    // An empty result means that there was nothing to search for. It differs from the last case,
    // where a search took place and the result is present with Found false.
    EXPECT_FALSE(libLyricsForTrack(*db, bare));

    // A title without any lyrics row.
    TrackInfo unknown;
    // This path has no tracks row at all, so the tags alone have to be enough to start the lookup.
    unknown.Path = "/nowhere.mp3";
    auto t2 = std::make_shared<TrackTags>();
    t2->Title = "Other Song";
    unknown.Tags = t2;
    got = libLyricsForTrack(*db, unknown);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Found);
}

} // namespace
} // namespace velmo::library
