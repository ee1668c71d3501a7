/*
 * Turns what readTagData found in a file into finished TrackTags, and carries such tags to and
 * from the library database and into JSON. readTags takes the basic fields as they are, then
 * settles genre, gain and tempo from the stored text and the raw map, which are dropped
 * afterwards. libSetFromTags fills gaps in the tracks table, and libLoadTags reads a smaller set
 * back: no disc total, gain, tempo or lyrics.
 */
#include "library/tags.h"

#include "core/error.h"
#include "core/loudness.h"
#include "core/text.h"
#include "library/library.h"
#include "library/tagfile.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmo::library {

// The two kinds of gain tag aim at different loudness levels, so applyGainAndTempo records the
// level beside the gain. The same dB figure stands for loudness 5 LU apart under the two.
constexpr double kReplayGainReferenceLUFS = -18.0;
constexpr double kR128ReferenceLUFS = -23.0;

namespace {

// ID3v1 genres 0-79 and the Winamp extensions 80-147, spelled as in the
// common published list (stored genres and other players use these names).
constexpr std::array<std::string_view, 148> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
    "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Winamp extensions
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",
    "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
    "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore",
    "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "SynthPop",
};

// Returns a view into the argument without copying, so the text behind it must stay alive while
// the result is in use.
std::string_view trimView(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// A whole decimal integer with an optional sign and nothing else.
bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    // The magnitude is read unsigned because that of INT64_MIN, 2^63, does not fit in int64_t.
    // "-9223372036854775808" is accepted, while the same digits without the sign are refused.
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    // Stopping before the end means there was other text: "17a" and "3/12" are refused, not read
    // as 17 and 3.
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    constexpr uint64_t kMinMag = uint64_t{1} << 63;  // |INT64_MIN|
    if (mag > (neg ? kMinMag : kMinMag - 1)) return false;
    if (neg)
        out = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    else
        out = static_cast<int64_t>(mag);
    // out has already been written when the range test fails, so callers may use it only after a
    // true result.
    return out >= lo && out <= hi;
}

// A plain decimal number ("-7.2", "+3.1", "1e2"). Hexadecimal forms and the
// words inf and nan are refused: a gain or tempo must be a finite number.
bool parseReal(std::string_view s, double& out) {
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Requiring a digit or a point first turns away inf and nan, as well as a second sign.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return false;
    if (s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) return false;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // "7,2" fails because parsing stops at the comma, and "1e999" because it is out of range. out
    // is written only on success.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return false;
    out = neg ? -v : v;
    return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// In these fields 0 stands for no value. As an empty optional it lets COALESCE in libSetFromTags
// leave the column unfilled, where a plain 0 would be stored as if it were known.
template <class T>
std::optional<T> nonZero(T v) {
    return v == 0 ? std::nullopt : std::optional<T>(v);
}

std::optional<std::string> nonEmpty(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

} // namespace

// Only d.tags is moved from; genreText and raw remain intact for the two calls below. The embedded
// picture is dropped.
TrackTags readTags(const std::string& path) {
    TagData d = readTagData(path);
    TrackTags t = std::move(d.tags);
    t.Genre = decodeGenre(d.genreText);
    applyGainAndTempo(t, d.raw);
    return t;
}

void applyGainAndTempo(TrackTags& t, const RawTags& raw) {
    if (auto v = rawString(raw, {"R128_TRACK_GAIN"})) {
        int64_t q = 0;
        if (parseInt(trimView(*v), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), q)) {
            // The factor is 1/256, so a stored -1280 becomes -5.0 dB.
            t.ReplayGainDB = static_cast<double>(q) * 0.00390625;
            t.HasGain = true;
            t.GainReferenceLUFS = kR128ReferenceLUFS;
        }
    }
    // Reached also when the first tag was present but not a valid integer, since HasGain is set
    // only after a successful parse.
    if (!t.HasGain) {
        if (auto v = rawString(raw, {"REPLAYGAIN_TRACK_GAIN", "replaygain_track_gain"})) {
            std::string s = toLower(trimView(*v));
            // "-7.2 dB" is lowered to "-7.2 db" and cut to "-7.2"; the second test catches
            // "-7.2dB", written without a space. Blanks left before the unit are trimmed ahead of
            // parsing.
            if (endsWith(s, " db")) s.resize(s.size() - 3);
            if (endsWith(s, "db")) s.resize(s.size() - 2);
            double g = 0;
            if (parseReal(trimView(s), g)) {
                t.ReplayGainDB = g;
                t.HasGain = true;
                t.GainReferenceLUFS = kReplayGainReferenceLUFS;
            }
        }
    }
    // The first key present decides: if its text is no positive number, the other names are not
    // tried and BPMTag stays as it was.
    if (auto v = rawString(raw, {"TBPM", "BPM", "bpm", "tbpm"})) {
        double b = 0;
        if (parseReal(trimView(*v), b) && b > 0) t.BPMTag = b;
    }
}

std::string decodeGenre(std::string_view text) {
    const std::string_view s = trimView(text);
    if (s.empty()) return "";
    int64_t n = 0;
    // "(17)Rock & Roll" returns "Rock & Roll" and "(17)" returns "Rock". close > 1 requires
    // something between the brackets, so "()" falls through, as does "(200)", and both come back
    // as written.
    if (s.front() == '(') {
        size_t close = s.find(')');
        if (close != std::string_view::npos && close > 1) {
            std::string_view rest = trimView(s.substr(close + 1));
            if (!rest.empty()) return std::string(rest);
            if (parseInt(s.substr(1, close - 1), std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), n) &&
                n >= 0 && n < static_cast<int64_t>(kGenres.size()))
                return std::string(kGenres[static_cast<size_t>(n)]);
        }
    }
    // The number is an index into kGenres, so the order of that table must not change. "17" gives
    // "Rock"; "200", "-1" and ordinary names are returned as trimmed text.
    if (!parseInt(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n) || n < 0 ||
        n >= static_cast<int64_t>(kGenres.size()))
        return std::string(s);
    return std::string(kGenres[static_cast<size_t>(n)]);
}

// The order of keys is the order of preference. A key that is present with an empty value still
// ends the search, and the value is copied, so it does not depend on raw afterwards.
std::optional<std::string> rawString(const RawTags& raw, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        auto it = raw.find(std::string(k));
        if (it != raw.end()) return it->second;
    }
    return std::nullopt;
}

std::shared_ptr<const TrackTags> libLoadTags(const std::string& path) {
    // Declared outside the try block so that the statement prepared inside is destroyed before the
    // connection pointer.
    LibraryPtr db;
    try {
        db = openLibrary();
        // The numeric indexes below follow the column order of this SELECT; change both together.
        Stmt q = db->prepare(
            "SELECT title, artist, album, album_artist, year, genre, track_num, track_total, disc_num "
            "FROM tracks WHERE path=?");
        q.bind(1, path);
        if (!q.step() || q.text(0).empty()) return nullptr;
        auto t = std::make_shared<TrackTags>();
        t->Title = q.text(0);
        t->Artist = q.text(1);
        t->Album = q.text(2);
        t->AlbumArtist = q.text(3);
        t->Year = static_cast<int32_t>(q.int64(4));
        t->Genre = q.text(5);
        t->Track = static_cast<int32_t>(q.int64(6));
        t->TrackTotal = static_cast<int32_t>(q.int64(7));
        t->Disc = static_cast<int32_t>(q.int64(8));
        return t;
    } catch (const Error&) {
        // A database error looks the same to the caller as an unknown path or a row without a
        // title: a null pointer.
        return nullptr;
    }
}

void libSetFromTags(Library& db, const std::string& path, const TrackTags* tags) {
    if (!tags) return;
    struct stat st {};
    // A file that cannot be examined leaves the database untouched, since a new row needs its
    // modification time.
    if (::stat(path.c_str(), &st) != 0) return;
    const TrackTags& t = *tags;
    // Makes sure the row exists for the UPDATE statements below, which would otherwise match
    // nothing. An existing row keeps its stored mtime.
    db.exec("INSERT OR IGNORE INTO tracks (path, mtime) VALUES (?, ?)", path, static_cast<int64_t>(st.st_mtime));
    // COALESCE takes the stored value unless it is NULL. A stored album "X" stays when the tag
    // says "Y"; an empty string also counts as stored. The arguments must keep the order of the
    // placeholders, with path last.
    db.exec("UPDATE tracks SET title=COALESCE(title, ?), artist=COALESCE(artist, ?), album=COALESCE(album, ?), "
            "album_artist=COALESCE(album_artist, ?), year=COALESCE(year, ?), genre=COALESCE(genre, ?), "
            "track_num=COALESCE(track_num, ?), track_total=COALESCE(track_total, ?), "
            "disc_num=COALESCE(disc_num, ?) WHERE path=?",
            nonEmpty(t.Title), nonEmpty(t.Artist), nonEmpty(t.Album), nonEmpty(t.AlbumArtist), nonZero(t.Year),
            nonEmpty(t.Genre), nonZero(t.Track), nonZero(t.TrackTotal), nonZero(t.Disc), path);
    // The column holds a loudness, and the player normalises with it: a track
    // gain gives the loudness it implies, the very value the player takes
    // from the tag itself.
    if (auto lufs = tagLoudness(&t)) db.exec("UPDATE tracks SET lufs=? WHERE path=? AND lufs IS NULL", *lufs, path);
    if (t.BPMTag > 0) db.exec("UPDATE tracks SET bpm=? WHERE path=? AND bpm IS NULL", t.BPMTag, path);
    // Lyrics are stored under title and artist, not path, so a track without a title is skipped.
    // OR IGNORE leaves a conflicting row as it is.
    if (!t.Lyrics.empty() && !t.Title.empty())
        db.exec("INSERT OR IGNORE INTO meta_lyrics (title, artist, duration_ms, plain_text, fetched_at) "
                "VALUES (?, ?, 0, ?, 0)",
                t.Title, t.Artist, t.Lyrics);
}

// Empty strings and zeros are written too, so an untagged file yields the same keys as a fully
// tagged one.
json::Value tagsToJson(const TrackTags& t) {
    json::Value o = json::Value::object();
    o.set("Title", t.Title)
        .set("Artist", t.Artist)
        .set("Album", t.Album)
        .set("AlbumArtist", t.AlbumArtist)
        .set("Year", t.Year)
        .set("Genre", t.Genre)
        .set("Track", t.Track)
        .set("TrackTotal", t.TrackTotal)
        .set("Disc", t.Disc)
        .set("DiscTotal", t.DiscTotal)
        .set("ReplayGainDB", t.ReplayGainDB)
        .set("HasGain", t.HasGain)
        .set("BPMTag", t.BPMTag)
        .set("Lyrics", t.Lyrics);
    return o;
}

} // namespace velmo::library
