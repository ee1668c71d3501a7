// The album list, an album's tracks, hiding, the waveform and the rescans,
// against a library file filled by the daemon's own tag code from real
// tagged files.
#include "album_library.h"
#include "control/library_ops.h"
#include "core/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace velmo;
using namespace velmo::albumtest;
using control::GetAlbums;
using control::GetAlbumTracks;

TEST_F(Collection, AlbumListIsAlbumsByKeyThenLooseTracks) {
    const std::string duskArt = embeddedArt(dusk, ".png");
    const std::string expected =
        "["
        R"({"album":"Untitled Demos","albumKey":"","artist":"","albumArtist":"","tracks":1,"hidden":false},)"
        R"({"album":"Greatest Hits","albumKey":"Alpha","artist":"Alpha","albumArtist":"","tracks":2,"hidden":false},)"
        R"({"album":"Northern Lights","albumKey":"Aurora Ensemble","artist":"","albumArtist":"Aurora Ensemble",)"
        R"("tracks":12,"year":2020,"genre":"Electronic","artPath":")" + duskArt + R"(",)"
        R"("description":"Music for long nights.","hidden":false},)"
        R"({"album":"Greatest Hits","albumKey":"Beta","artist":"Beta","albumArtist":"Beta","tracks":1,"year":2001,)"
        R"("genre":"Pop","artPath":")" + betaArt + R"(","hidden":false},)"
        R"({"album":"Hidden Gems","albumKey":"Zed","artist":"Zed","albumArtist":"","tracks":0,"hidden":true},)"
        R"({"album":"","albumKey":"","artist":"","albumArtist":"","tracks":0,"path":")" + noise + R"(","hidden":true},)"
        R"({"album":"","albumKey":"","artist":"Solo","albumArtist":"","tracks":0,"title":"Loose Song","path":")" +
        solo + R"(","hidden":false})"
        "]";
    EXPECT_EQ(GetAlbums(), expected);
    // The picture was extracted from the third file into the cache.
    EXPECT_EQ(readFile(duskArt), std::string("\x89PNG\r\n\x1a\n", 8) + "cover art bytes");
    // Repeated from the cache, same answer.
    EXPECT_EQ(GetAlbums(), expected);
}

TEST_F(Collection, AlbumTracksInDiscAndTrackOrder) {
    const std::string duskArt = embeddedArt(dusk, ".png");
    auto entry = [](const std::string& path, const std::string& title, const std::string& artist, int track,
                    int disc, int duration, const std::string& art, bool hidden) {
        return R"({"path":")" + path + R"(","title":)" + json::quoteString(title) + R"(,"artist":")" + artist +
               R"(","trackNum":)" + std::to_string(track) + R"(,"discNum":)" + std::to_string(disc) +
               R"(,"duration":)" + std::to_string(duration) + R"(,"artPath":")" + art + R"(","hidden":)" +
               (hidden ? "true" : "false") + "}";
    };
    struct Case {
        const char* album;
        const char* key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Disc missing counts as 1, track missing as 999; the hidden track
        // stays in the list; a missing title is the file's name.
        {"Northern Lights", "Aurora Ensemble",
         "[" + entry(dawn, "Dawn", "Aurora Ensemble", 1, 1, 100, "", false) + "," +
             entry(glow, "Glow", "Aurora Ensemble feat. Kai", 2, 1, 0, "", true) + "," +
             entry(untitled, "05 untitled", "Aurora Ensemble", 3, 1, 0, "", false) + "," +
             entry(dusk, "Dusk", "Aurora Ensemble", 1, 2, 0, duskArt, false) + "," +
             entry(bonus, "Bonus \"Live\" – Ørsted", "Aurora Ensemble", 0, 2, 0, "", false) + "]"},
        // Same title, two artists: each key has its own tracks; the
        // uploaded file belongs to the album's tracks.
        {"Greatest Hits", "Alpha",
         "[" + entry(alpha1, "Alpha One", "Alpha", 1, 1, 0, "", false) + "," +
             entry(alpha2, "Alpha Two", "Alpha", 2, 1, 0, "", false) + "," +
             entry(upload, "Alpha Upload", "Alpha", 3, 1, 0, "", false) + "]"},
        // Downloaded album art is for the album list only.
        {"Greatest Hits", "Beta", "[" + entry(beta1, "Beta One", "Beta", 1, 1, 0, "", false) + "]"},
        {"Untitled Demos", "", "[" + entry(demo, "Demo", "", 0, 1, 0, "", false) + "]"},
        {"Hidden Gems", "Zed",
         "[" + entry(zedA, "Gem A", "Zed", 1, 1, 0, "", true) + "," + entry(zedB, "Gem B", "Zed", 2, 1, 0, "", true) +
             "]"},
        // Unknown albums and mismatched keys find nothing.
        {"Greatest Hits", "Aurora Ensemble", "null"},
        {"No Such Album", "Alpha", "null"},
        {"Northern Lights", "Aurora Ensemble feat. Kai", "null"},
        {"", "", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetAlbumTracks(c.album, c.key), c.expected) << c.album << " / " << c.key;
}

TEST_F(Collection, HidingTracksAndAlbums) {
    auto lib = db();
    // Key first: the album's every row is hidden; the album still counts
    // its track total and is listed.
    control::SetAlbumHidden("Aurora Ensemble", "Northern Lights", 1);
    for (const auto& p : {dawn, glow, dusk, bonus, untitled}) EXPECT_EQ(libTrackHidden(*lib, p), 1) << p;
    EXPECT_NE(GetAlbums().find(R"("description":"Music for long nights.","hidden":true})"), std::string::npos);
    // Title first matches nothing.
    control::SetAlbumHidden("Northern Lights", "Aurora Ensemble", 0);
    EXPECT_EQ(libTrackHidden(*lib, dawn), 1);
    control::SetAlbumHidden("Aurora Ensemble", "Northern Lights", 0);
    for (const auto& p : {dawn, glow, dusk, bonus, untitled}) EXPECT_EQ(libTrackHidden(*lib, p), 0) << p;
    // Only one of two same-titled albums.
    control::SetAlbumHidden("Alpha", "Greatest Hits", 1);
    EXPECT_EQ(libTrackHidden(*lib, alpha1), 1);
    EXPECT_EQ(libTrackHidden(*lib, beta1), 0);
    // The value is stored as given; only 1 reads as hidden.
    control::SetTrackHidden(solo, 7);
    EXPECT_EQ(libTrackHidden(*lib, solo), 7);
    EXPECT_NE(GetAlbums().find(R"("title":"Loose Song","path":")" + solo + R"(","hidden":false})"),
              std::string::npos);
    // Unknown paths and albums change nothing and raise nothing.
    const int64_t hiddenRows = libCount(*lib, "hidden != 0");
    control::SetTrackHidden(root + "/none.flac", 1);
    control::SetAlbumHidden("Nobody", "Nothing", 1);
    EXPECT_EQ(libCount(*lib, "hidden != 0"), hiddenRows);
    EXPECT_EQ(libText(*lib, "hidden", root + "/none.flac"), "no row");
}

TEST_F(Collection, EnvelopeIsTheStoredWaveform) {
    // Shortest binary32 forms; values JSON cannot carry are written as 0.
    std::string expected = "[0.1,0.33333334,1e-07,-0,3.4028235e+38,1e-45,1,16777216,0,0,0,0.0025";
    for (int i = 12; i < 600; ++i) expected += ",0.5";
    expected += "]";
    EXPECT_EQ(control::GetEnvelope(dawn), expected);
    EXPECT_EQ(json::parse(expected).asArray().size(), 600u);
    // Analysed without an envelope, never analysed, unknown: [].
    auto lib = db();
    ScanResult noEnvelope;
    noEnvelope.DurationMs = 100;
    library::libSave(*lib, dusk, noEnvelope);
    for (const auto& p : {dusk, alpha1, root + "/none.flac", std::string()})
        EXPECT_EQ(control::GetEnvelope(p), "[]") << p;
    // A blob of another size than a full envelope is measured again: the
    // library drops it when it is opened.
    ASSERT_TRUE(lib->exec("UPDATE tracks SET waveform=? WHERE path=?", library::Blob{"\0\0\0\x3f\x01\x02", 6}, alpha2));
    EXPECT_EQ(control::GetEnvelope(alpha2), "[]");
}

TEST_F(Collection, RescanTrackClearsTheAnalysisRefillsTagsAndAsksForAScan) {
    auto lib = db();
    ASSERT_TRUE(lib->exec("UPDATE tracks SET genre=NULL, title='Edited' WHERE path=?", dawn));
    ControlRig rig;
    control::RescanTrack(rig.ctl, dawn);
    for (const char* col : {"lufs", "bpm", "silence_start_ms", "silence_end_ms", "duration_ms", "sample_rate",
                            "band_peaks"})
        EXPECT_TRUE(libIsNull(*lib, col, dawn)) << col;
    EXPECT_FALSE(libIsNull(*lib, "waveform", dawn)) << "the waveform stays";
    // Empty columns are filled from the file; stored ones are kept.
    EXPECT_EQ(libText(*lib, "genre", dawn), "Ambient");
    EXPECT_EQ(libText(*lib, "title", dawn), "Edited");
    auto req = rig.scans.tryRecv();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Path, dawn);
    EXPECT_EQ(req->Priority, 0);

    // A full scan queue drops the request instead of waiting; a file that
    // cannot be read still has its analysis cleared.
    Chan<ScanRequest> full{1};
    ASSERT_TRUE(full.trySend({"/busy", 3}));
    rig.svc.ScanReqCh = &full;
    ScanResult loud;
    loud.LUFS = -9;
    loud.HasLUFS = true;
    library::libSave(*lib, dawn, loud);
    std::filesystem::remove(dawn);
    control::RescanTrack(rig.ctl, dawn);
    EXPECT_TRUE(libIsNull(*lib, "lufs", dawn));
    EXPECT_EQ(full.size(), 1u);
    EXPECT_EQ(full.tryRecv()->Path, "/busy");
}

TEST_F(Collection, RescanAlbumTagsRefillsEveryRowOfThatAlbumOnly) {
    auto lib = db();
    ASSERT_TRUE(lib->exec("UPDATE tracks SET title=NULL, year=NULL, track_total=NULL"));
    control::RescanAlbumTags("Northern Lights", "Aurora Ensemble");
    EXPECT_EQ(libText(*lib, "title", dawn), "Dawn");
    EXPECT_EQ(libText(*lib, "title", glow), "Glow") << "hidden rows too";
    EXPECT_EQ(libText(*lib, "year", glow), "2020");
    EXPECT_EQ(libText(*lib, "track_total", glow), "12");
    EXPECT_EQ(libText(*lib, "hidden", glow), "1");
    EXPECT_TRUE(libIsNull(*lib, "title", untitled)) << "no title in the file";
    EXPECT_TRUE(libIsNull(*lib, "title", beta1)) << "another album";
    EXPECT_TRUE(libIsNull(*lib, "title", alpha1)) << "same title, other key";
    EXPECT_FALSE(libIsNull(*lib, "lufs", dawn)) << "no analysis is cleared";
    // A vanished file is skipped, the others are read.
    ASSERT_TRUE(lib->exec("UPDATE tracks SET title=NULL"));
    std::filesystem::remove(alpha1);
    control::RescanAlbumTags("Greatest Hits", "Alpha");
    EXPECT_TRUE(libIsNull(*lib, "title", alpha1));
    EXPECT_EQ(libText(*lib, "title", alpha2), "Alpha Two");
    EXPECT_EQ(libText(*lib, "title", upload), "Alpha Upload");
}

TEST_F(Collection, AFailingAlbumQueryLeavesTheLooseTracks) {
    // An old or damaged database whose album metadata is not a table: the
    // album part fails, the loose tracks are still listed.
    auto lib = db();
    ASSERT_TRUE(lib->exec("DROP TABLE meta_albums"));
    ASSERT_TRUE(lib->exec("CREATE VIEW meta_albums AS SELECT 1 AS unrelated"));
    lib.reset();
    const std::string albums = GetAlbums();
    EXPECT_EQ(albums.rfind(R"([{"album":"","albumKey":"","artist":"","albumArtist":"","tracks":0,"path":")", 0), 0u)
        << albums;
    EXPECT_NE(albums.find("Loose Song"), std::string::npos);
    EXPECT_EQ(albums.find("Northern Lights"), std::string::npos);
}

TEST(EnvelopeText, EveryFiniteValueReadsBackAsTheSameBinary32) {
    std::mt19937 rng(20240611);
    std::vector<float> values;
    while (values.size() < 20000) {
        const uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) values.push_back(f);
    }
    const std::string text = control::envelopeJson(values);
    const json::Value parsed = json::parse(text);  // valid JSON throughout
    ASSERT_EQ(parsed.asArray().size(), values.size());
    const char* p = text.c_str() + 1;
    for (float want : values) {
        char* end = nullptr;
        const float got = std::strtof(p, &end);
        ASSERT_NE(end, p);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << std::string(static_cast<const char*>(p), static_cast<const char*>(end));
        p = end + 1;
    }
    EXPECT_EQ(control::envelopeJson({}), "[]");
}
