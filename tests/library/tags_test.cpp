// Tags: the genre and gain rules, reading real files of every supported
// container, the library's tag columns, and the cover-art cache.
#include "common/fifo_guard.h"
#include "core/error.h"
#include "core/messages.h"
#include "lib_test_env.h"
#include "library/art.h"
#include "library/library.h"
#include "library/tagfile.h"
#include "library/tags.h"

#include <sys/stat.h>

namespace velmo::library {
namespace {

using namespace velmo::libtest;

// Text after a number in parentheses wins over the number, unless it is blank: "(17)Rock & Roll"
// gives "Rock & Roll" but "(17) " gives "Rock". Numbers from 0 to 147 have names here, and 148
// comes back as it was. A plus sign is accepted, while "-1" stays text. The twenty-digit case does
// not fit in 64 bits and must also come back unchanged instead of wrapping to some valid index.
TEST(DecodeGenre, NumbersBecomeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"(17)", "Rock"},
        {"(17)Rock & Roll", "Rock & Roll"},
        {"(17) ", "Rock"},
        {"(999)", "(999)"},
        {"()", "()"},
        {"(x)", "(x)"},
        {"17", "Rock"},
        {"+17", "Rock"},
        {"0", "Blues"},
        {"40", "AlternRock"},
        {"67", "Psychadelic"},
        {"80", "Folk"},
        {"147", "SynthPop"},
        {"148", "148"},
        {"-1", "-1"},
        {"17 Rock", "17 Rock"},
        {"  Jazz \t", "Jazz"},
        {"", ""},
        {"   ", ""},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(decodeGenre(in), want) << '"' << in << '"';
}

// R128 values are whole numbers in steps of 1/256 dB: -512 / 256 = -2.0 and 256 / 256 = 1.0.
// ReplayGain values are decimals with an optional "dB" in either case; another unit, "nan", "inf"
// and hexadecimal are refused. A refused gain leaves HasGain false and the value 0. A tempo has to
// be finite and above zero, otherwise it stays 0.
TEST(GainAndTempo, RawFieldRules) {
    struct Case {
        RawTags raw;
        bool hasGain;
        double gain;
        double bpm;
    } cases[] = {
        {{{"R128_TRACK_GAIN", "-512"}}, true, -2.0, 0},
        {{{"R128_TRACK_GAIN", " 256 "}}, true, 1.0, 0},
        // Not an integer: the ReplayGain keys are tried next.
        {{{"R128_TRACK_GAIN", "-2.5"}, {"replaygain_track_gain", "-1 dB"}}, true, -1.0, 0},
        {{{"R128_TRACK_GAIN", "99999999999"}}, false, 0, 0},
        {{{"r128_track_gain", "-512"}}, false, 0, 0},  // the lower-case name is not looked for
        {{{"replaygain_track_gain", "-7.20 dB"}}, true, -7.2, 0},
        {{{"REPLAYGAIN_TRACK_GAIN", "+3.1db"}}, true, 3.1, 0},
        {{{"replaygain_track_gain", " -7.20 DB "}}, true, -7.2, 0},
        {{{"replaygain_track_gain", "-7.20 LU"}}, false, 0, 0},
        {{{"replaygain_track_gain", "nan"}}, false, 0, 0},
        {{{"replaygain_track_gain", "inf dB"}}, false, 0, 0},
        {{{"replaygain_track_gain", "0x10"}}, false, 0, 0},
        {{{"TXXX", "REPLAYGAIN_TRACK_GAIN -7.2 dB"}}, false, 0, 0},
        {{{"TBPM", "128"}}, false, 0, 128},
        {{{"bpm", " 97.5 "}}, false, 0, 97.5},
        {{{"BPM", "0"}}, false, 0, 0},
        {{{"tbpm", "-90"}}, false, 0, 0},
        {{{"TBPM", "fast"}, {"bpm", "120"}}, false, 0, 0},  // the first key present decides
        {{{"bpm", "1e999"}}, false, 0, 0},
    };
    for (const auto& c : cases) {
        TrackTags t;
        applyGainAndTempo(t, c.raw);
        // The label shows just the first pair in the container, which is enough to tell the rows
        // apart when one fails.
        const std::string what = c.raw.begin()->first + "=" + c.raw.begin()->second;
        EXPECT_EQ(t.HasGain, c.hasGain) << what;
        EXPECT_DOUBLE_EQ(t.ReplayGainDB, c.gain) << what;
        EXPECT_DOUBLE_EQ(t.BPMTag, c.bpm) << what;
    }
}

// The order of the asked-for names decides, not the order in the map: "BPM" is absent, so "bpm"
// answers before "TBPM" is tried. Matching is case-sensitive, hence no value for "Bpm".
TEST(RawString, FirstPresentKeyExactly) {
    RawTags raw{{"bpm", "97"}, {"TBPM", "128"}};
    EXPECT_EQ(rawString(raw, {"BPM", "bpm", "TBPM"}), "97");
    EXPECT_EQ(rawString(raw, {"Bpm"}), std::nullopt);
}

// ---------------------------------------------------------------- real files

struct FileCase {
    // Name relative to the fixture folder; fixture() adds the directory.
    const char* file;
    TrackTags want;
};

// Takes all fourteen values by position, so each expected row spells out its absent fields as ""
// or 0 and cannot leave one unchecked by accident. Neighbouring integers are easy to swap: the
// order is track, track total, disc, disc total.
TrackTags tags(std::string title, std::string artist, std::string album, std::string albumArtist, int year,
               std::string genre, int track, int trackTotal, int disc, int discTotal, bool hasGain, double gain,
               double bpm, std::string lyrics) {
    TrackTags t;
    t.Title = std::move(title);
    t.Artist = std::move(artist);
    t.Album = std::move(album);
    t.AlbumArtist = std::move(albumArtist);
    t.Year = year;
    t.Genre = std::move(genre);
    t.Track = track;
    t.TrackTotal = trackTotal;
    t.Disc = disc;
    t.DiscTotal = discTotal;
    t.HasGain = hasGain;
    t.ReplayGainDB = gain;
    t.BPMTag = bpm;
    t.Lyrics = std::move(lyrics);
    return t;
}

TEST(ReadTags, EveryContainer) {
    const FileCase cases[] = {
        // ID3v2.3 by lame: the gain in a TXXX frame is not read, TBPM is.
        {"full.mp3", tags("Song Title", "The Artist", "The Album", "Album Artist", 2019, "Jazz", 3, 12, 1, 2, false,
                          0, 128, "")},
        {"genre_refined.mp3", tags("G1", "", "", "", 0, "Rock & Roll", 0, 0, 0, 0, false, 0, 0, "")},
        {"genre_number.mp3", tags("G2", "", "", "", 0, "Rock", 0, 0, 0, 0, false, 0, 0, "")},
        {"genre_zero.mp3", tags("G3", "", "", "", 0, "Blues", 0, 0, 0, 0, false, 0, 0, "")},
        {"id3v1.mp3", tags("Old Tag", "Old Artist", "", "", 0, "Folk", 0, 0, 0, 0, false, 0, 0, "")},
        {"plain.mp3", tags("", "", "", "", 0, "", 0, 0, 0, 0, false, 0, 0, "")},
        {"junk_prefix.mp3", tags("", "", "", "", 0, "", 0, 0, 0, 0, false, 0, 0, "")},
        // Vorbis comments: the lower-case ReplayGain and bpm names match.
        {"full.flac", tags("Flac Title", "Flac Artist", "Flac Album", "Flac AA", 2021, "Rock", 4, 10, 2, 3, true,
                           -7.2, 120.5, "first line\nsecond line")},
        {"vorbis.ogg", tags("Vorbis Title", "Vorbis Artist", "", "", 0, "Rock", 7, 0, 0, 0, true, 3.1, 97, "")},
        // R128_TRACK_GAIN arrives as r128_track_gain and is not read.
        {"r128.opus", tags("Opus Title", "Opus Artist", "", "", 0, "", 0, 0, 0, 0, false, 0, 0, "")},
        {"info.wav", tags("Wav Title", "Wav Artist", "", "", 0, "", 0, 0, 0, 0, false, 0, 0, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TrackTags t;
        // An exception here ends the whole test, so the files after the failing one are not tried.
        ASSERT_NO_THROW(t = readTags(fixture(c.file)));
        // Comparing the JSON text checks the fields in one go, and a failure prints both sets in
        // full.
        EXPECT_EQ(json::write(tagsToJson(t)), json::write(tagsToJson(c.want)));
    }
}

// A file without tags, such as plain.mp3 above, is a success with empty fields. These are
// different: data in which no tag format is recognised throws Error, and a missing file throws
// NotFoundError, so callers can tell the two apart.
TEST(ReadTags, FailsCleanlyWithoutATagFormat) {
    EXPECT_THROW(readTags(fixture("clip.webm")), Error);  // WebM: the library fallback applies
    EXPECT_THROW(readTags(fixture("text.mp3")), Error);
    EXPECT_THROW(readTags(fixture("no-such-file.mp3")), NotFoundError);
}

// ---------------------------------------------------------------- tag columns

using TagColumnsTest = LibTest;

TEST_F(TagColumnsTest, FillsOnlyEmptyColumns) {
    auto db = openLibrary();
    const std::string p = file("music/a.flac");
    // A fixed time gives the mtime column a known value to compare with.
    setMtime(p, 1234);

    TrackTags t = tags("Title", "Artist", "", "AA", 0, "Rock", 3, 0, 1, 2, true, -7.2, 128, "la la");
    // The path has no row yet, so this call has to create one as well as fill it.
    libSetFromTags(*db, p, &t);
    EXPECT_EQ(track(*db, "mtime", p), "1234");
    EXPECT_EQ(track(*db, "title", p), "Title");
    EXPECT_EQ(track(*db, "album", p), "NULL");  // empty tags fill nothing
    EXPECT_EQ(track(*db, "year", p), "NULL");
    EXPECT_EQ(track(*db, "track_total", p), "NULL");
    EXPECT_EQ(track(*db, "track_num", p), "3");
    EXPECT_EQ(track(*db, "disc_num", p), "1");
    // -18 minus -7.2 is -10.8.
    EXPECT_EQ(track(*db, "lufs", p), "-10.8");  // the loudness the -7.2 dB gain implies
    EXPECT_EQ(track(*db, "bpm", p), "128");
    // Joins three columns into one value, so a single lookup covers the text and both zero
    // numbers.
    EXPECT_EQ(cell(*db, "meta_lyrics", "plain_text || '|' || duration_ms || '|' || fetched_at", "title", "Title"),
              "la la|0|0");
    EXPECT_EQ(cell(*db, "meta_lyrics", "lrc_text", "title", "Title"), "NULL");

    // Other tags later: stored values stay, empty ones are filled.
    TrackTags u = tags("New", "New Artist", "Album", "", 0, "Jazz", 9, 12, 0, 0, true, -1, 90, "other");
    // Neither tag set carries a year, so one is written directly to have something that the later
    // call could overwrite.
    ASSERT_TRUE(db->exec("UPDATE tracks SET year=1999 WHERE path=?", p));
    libSetFromTags(*db, p, &u);
    EXPECT_EQ(track(*db, "title", p), "Title");
    EXPECT_EQ(track(*db, "genre", p), "Rock");
    EXPECT_EQ(track(*db, "album", p), "Album");
    EXPECT_EQ(track(*db, "track_total", p), "12");
    EXPECT_EQ(track(*db, "year", p), "1999");  // a tag year of 0 leaves it
    EXPECT_EQ(track(*db, "lufs", p), "-10.8");
    EXPECT_EQ(track(*db, "bpm", p), "128");
    // Looked up under the first title, because the lyrics row is keyed by it and the title column
    // did not change.
    EXPECT_EQ(cell(*db, "meta_lyrics", "plain_text", "title", "Title"), "la la");

    // No tags, or no file: nothing happens.
    const std::string q = file("music/b.flac");
    libSetFromTags(*db, q, nullptr);
    // The tags are valid here, so it is the missing file alone that prevents a row.
    libSetFromTags(*db, root_ + "/music/gone.flac", &t);
    EXPECT_EQ(track(*db, "mtime", q), "no row");
    EXPECT_EQ(track(*db, "mtime", root_ + "/music/gone.flac"), "no row");
}

// The gain alone does not determine the loudness: -512 means -2 dB, and -23 + 2 = -21, while a
// ReplayGain of +3 dB also gives -18 - 3 = -21. The value 1280 is 5 dB, so -23 - 5 = -28. Since
// libSetFromTags receives only the tags, the path and the database, the reference has to travel
// inside TrackTags from applyGainAndTempo.
TEST_F(TagColumnsTest, GainImpliesLoudnessAgainstItsOwnReference) {
    struct Case {
        RawTags raw;
        const char* lufs;  // the column as SQLite prints it
    } cases[] = {
        {{{"R128_TRACK_GAIN", "-512"}}, "-21"},  // R128: -23 LUFS minus the gain
        {{{"R128_TRACK_GAIN", "1280"}}, "-28"},
        {{{"replaygain_track_gain", "-7.20 dB"}}, "-10.8"},  // ReplayGain: -18 minus the gain
        {{{"REPLAYGAIN_TRACK_GAIN", "+3 dB"}}, "-21"},
        // An R128 value that does not parse leaves the ReplayGain key, and its reference.
        {{{"R128_TRACK_GAIN", "-2.5"}, {"replaygain_track_gain", "-1 dB"}}, "-17"},
        {{{"TBPM", "120"}}, "NULL"},
    };
    auto db = openLibrary();
    int n = 0;
    for (const auto& c : cases) {
        // Each row needs its own path, because a loudness that is already stored would not be
        // replaced.
        const std::string p = file("music/gain" + std::to_string(n++) + ".flac");
        TrackTags t;
        t.Title = "x";
        applyGainAndTempo(t, c.raw);
        libSetFromTags(*db, p, &t);
        EXPECT_EQ(track(*db, "lufs", p), c.lufs) << c.raw.begin()->first << "=" << c.raw.begin()->second;
    }
}

TEST_F(TagColumnsTest, LoadTagsNeedsATitle) {
    {
        // This handle lives in its own block and is gone before the loads below. libLoadTags takes
        // no handle and has to find the database by itself, through the folder set up by the
        // fixture.
        auto db = openLibrary();
        ASSERT_TRUE(execSql(*db, R"(
            INSERT INTO tracks (path, mtime, title, artist, album, year, track_num, disc_num)
                VALUES ('/t.mp3', 1, 'Title', 'Artist', '', 2001, 4, NULL);
            INSERT INTO tracks (path, mtime, title, artist) VALUES ('/empty.mp3', 1, '', 'Artist');
            INSERT INTO tracks (path, mtime, artist) VALUES ('/null.mp3', 1, 'Artist');)"));
    }
    // No such file exists on disk, so the tags must come from the row alone. The empty album and
    // the NULL disc number come back as "" and 0.
    auto t = libLoadTags("/t.mp3");
    ASSERT_TRUE(t);
    EXPECT_EQ(json::write(tagsToJson(*t)),
              json::write(tagsToJson(tags("Title", "Artist", "", "", 2001, "", 4, 0, 0, 0, false, 0, 0, ""))));
    // An empty title, a NULL title and a path without a row all give no result, even where an
    // artist is stored.
    EXPECT_FALSE(libLoadTags("/empty.mp3"));
    EXPECT_FALSE(libLoadTags("/null.mp3"));
    EXPECT_FALSE(libLoadTags("/none.mp3"));
}

TEST_F(TagColumnsTest, FileTagsRoundTripThroughTheLibrary) {
    const std::string p = root_ + "/a.flac";
    // Works on a copy, so the stored path lies in the test folder and the fixture is left alone.
    std::filesystem::copy_file(fixture("full.flac"), p);
    const TrackTags read = readTags(p);
    {
        auto db = openLibrary();
        libSetFromTags(*db, p, &read);
    }
    // The result is compared with a written-out set and not with what was read, because some
    // fields are dropped on the way: the disc total goes in as 3 and comes back as 0.
    auto back = libLoadTags(p);
    ASSERT_TRUE(back);
    // Disc total, gain, tempo and lyrics are not kept in the tag columns.
    EXPECT_EQ(json::write(tagsToJson(*back)),
              json::write(tagsToJson(tags("Flac Title", "Flac Artist", "Flac Album", "Flac AA", 2021, "Rock", 4, 10,
                                          2, 0, false, 0, 0, ""))));
}

// ---------------------------------------------------------------- cover art

using ArtTest = LibTest;

// The inputs grow from zero to six bytes, which covers each padding case twice: one byte left over
// gives "==", two give "=", and none gives no padding.
TEST(Base64AndCrc, KnownValues) {
    const std::pair<const char*, const char*> b64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
    for (auto [in, want] : b64) EXPECT_EQ(base64Encode(in), want) << in;
    // The usual check value of CRC-32, written as eight lower-case digits. Cached file names are
    // built from this text, so a change of form would orphan pictures already stored.
    EXPECT_EQ(crcHex("123456789"), "cbf43926");
    // The leading PNG signature bytes select ".png"; other data, even a GIF or nothing at all,
    // gets ".jpg".
    EXPECT_EQ(artExtension("\x89PNG"), ".png");
    EXPECT_EQ(artExtension("\xff\xd8\xff"), ".jpg");
    EXPECT_EQ(artExtension("GIF89a"), ".jpg");
    EXPECT_EQ(artExtension(""), ".jpg");
}

// The MIME label comes from the tag, while the payload must match the original picture byte for
// byte.
TEST_F(ArtTest, EmbeddedPictureAsDataURL) {
    const std::string jpg = readAll(fixture("cover.jpg")), png = readAll(fixture("cover.png"));
    EXPECT_EQ(extractArt(fixture("full.mp3")), "data:image/jpeg;base64," + base64Encode(jpg));
    EXPECT_EQ(extractArt(fixture("full.flac")), "data:image/png;base64," + base64Encode(png));
    EXPECT_EQ(extractArt(fixture("r128.opus")), "data:image/jpeg;base64," + base64Encode(jpg));
    // A PNG without a MIME type is labelled as JPEG.
    EXPECT_EQ(extractArt(fixture("vorbis.ogg")), "data:image/jpeg;base64," + base64Encode(png));
    // No picture, an unsupported container and a missing file all give an empty string. readTags
    // throws for the last two, so extractArt has to absorb those errors.
    EXPECT_EQ(extractArt(fixture("plain.mp3")), "");
    EXPECT_EQ(extractArt(fixture("clip.webm")), "");
    EXPECT_EQ(extractArt(root_ + "/missing.mp3"), "");
}

TEST_F(ArtTest, CachedPictureNamedByPathAndData) {
    const std::string png = readAll(fixture("cover.png")), jpg = readAll(fixture("cover.jpg"));
    const std::string ogg = root_ + "/v.ogg", mp3 = root_ + "/a.mp3";
    // Copies are needed because the test later overwrites one of these files, and because the
    // cache name depends on the path.
    std::filesystem::copy_file(fixture("vorbis.ogg"), ogg);
    std::filesystem::copy_file(fixture("full.mp3"), mp3);

    // The extension follows the data, not the (empty) MIME type.
    const std::string cached = extractArtCached(ogg);
    EXPECT_EQ(cached, artCacheDir() + "/" + crcHex(ogg) + ".png");
    EXPECT_EQ(readAll(cached), png);
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which stat returns in the same
    // field.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(artCacheDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_EQ(extractArtCached(mp3), artCacheDir() + "/" + crcHex(mp3) + ".jpg");
    EXPECT_EQ(readAll(artCacheDir() + "/" + crcHex(mp3) + ".jpg"), jpg);

    // Once cached, the file is not looked at again.
    writeAll(ogg, "gone");
    // The file now holds no audio, so reading it again would give "" instead of the cached path.
    EXPECT_EQ(extractArtCached(ogg), cached);

    // Another path to the same audio gets its own entry.
    const std::string link = root_ + "/link.mp3";
    // The name comes from the path as given, not from the link's target, so the same audio is
    // cached twice.
    std::filesystem::create_symlink(mp3, link);
    EXPECT_EQ(extractArtCached(link), artCacheDir() + "/" + crcHex(link) + ".jpg");

    EXPECT_EQ(extractArtCached(fixture("plain.mp3")), "");
    EXPECT_EQ(extractArtCached(root_ + "/missing.mp3"), "");
}

TEST_F(ArtTest, NoPictureWritesNothing) {
    EXPECT_EQ(extractArtCached(fixture("plain.mp3")), "");
    // SetUp made a fresh root, so an existing folder could only come from the call above. The
    // cache folder must not be created before there is a picture to store.
    EXPECT_FALSE(std::filesystem::exists(artCacheDir()));
}

TEST_F(ArtTest, DownloadedAlbumArtAndBestChoice) {
    // writeAll does not create parent folders, and nothing has been cached yet in this test.
    std::filesystem::create_directories(artCacheDir());
    // The key joins artist and album with an underscore; its checksum and "_meta" form the name,
    // and the extension is added during the lookup.
    const std::string base = artCacheDir() + "/" + crcHex("Band_Album") + "_meta";
    EXPECT_EQ(metaArtBase("Band_Album"), base);
    EXPECT_EQ(albumMetaArtPath("Band", "Album"), "");
    writeAll(base + ".png", "png");
    EXPECT_EQ(albumMetaArtPath("Band", "Album"), base + ".png");
    writeAll(base + ".jpg", "jpg");
    EXPECT_EQ(albumMetaArtPath("Band", "Album"), base + ".jpg");  // ".jpg" is looked for first
    EXPECT_EQ(albumMetaArtPath("Band", ""), "");
    // Creates exactly the file that an empty album would lead to, so the empty answer below comes
    // from the rule and not from a missing file.
    writeAll(artCacheDir() + "/" + crcHex("Band_") + "_meta.jpg", "x");
    EXPECT_EQ(albumMetaArtPath("Band", ""), "");  // an empty album never has art

    auto albumTags = std::make_shared<TrackTags>();
    albumTags->Artist = "Band";
    albumTags->Album = "Album";

    // The embedded picture wins over the downloaded album art.
    TrackInfo embedded(root_ + "/a.mp3");
    embedded.Tags = albumTags;
    std::filesystem::copy_file(fixture("full.mp3"), embedded.Path);
    // bestArtPath returns a file URL, unlike the two functions it chooses between, which return
    // bare paths.
    EXPECT_EQ(bestArtPath(embedded), "file://" + artCacheDir() + "/" + crcHex(embedded.Path) + ".jpg");

    TrackInfo plain(fixture("plain.mp3"));
    plain.Tags = albumTags;
    // This track has no picture of its own, so its tags lead to the album art. Both the .jpg and
    // the .png exist by now, and the .jpg still comes first.
    EXPECT_EQ(bestArtPath(plain), "file://" + base + ".jpg");
    plain.Tags = std::shared_ptr<const TrackTags>();
    // Without tags there is no artist or album to build a key from, so nothing is left to offer.
    EXPECT_EQ(bestArtPath(plain), "");
}

// Opening a pipe for reading normally blocks until a writer appears, which would hang the caller.
// readTags and readTagData report the refusal with the path in its text, while extractArt and
// fileFingerprint turn it into an empty result.
TEST_F(LibTest, NamedPipeIsNeverWaitedOn) {
    const std::string pipe = root_ + "/pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string refused = "open " + pipe + ": not a regular file";
    EXPECT_EQ(velmo::testing::errorOnFifo(pipe, [&] { readTags(pipe); }), refused);
    EXPECT_EQ(velmo::testing::errorOnFifo(pipe, [&] { readTagData(pipe); }), refused);
    EXPECT_EQ(velmo::testing::errorOnFifo(pipe, [&] { EXPECT_EQ(extractArt(pipe), ""); }), "(no error)");
    EXPECT_EQ(velmo::testing::errorOnFifo(pipe, [&] { EXPECT_EQ(fileFingerprint(pipe), ""); }), "(no error)");
}

} // namespace
} // namespace velmo::library
