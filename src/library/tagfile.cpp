/*
 * Works out an audio file's container from its bytes, parses it with TagLib under a time limit,
 * and copies the text fields, raw fields and one picture into a TagData. readTagData opens the
 * file, lets sniff pick a Kind, then gives the descriptor to an FdStream wrapped in a
 * DeadlineStream; readFrom builds the matching TagLib file object on that stream. In readFrom the
 * fill helpers run before the raw helpers, because a raw helper may replace the genre text that
 * fillFromTag stored. An unknown format, invalid metadata or an expired time limit ends in a
 * thrown Error, not in a partial result.
 */
#include "library/tagfile.h"

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::library {

namespace {

// The verdict of sniff. Matroska is recognised only so that readTagData can refuse it by name,
// while Unknown gets one more chance as MPEG in readFrom.
enum class Kind { MPEG, FLAC, OggVorbis, OggOpus, OggFlac, OggSpeex, MP4, WAV, Matroska, Unknown };

// The argument true asks TagLib for UTF-8; with false it would give Latin-1 and lose other
// characters.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// Reads until len bytes have arrived, since one pread may return fewer. End of file and a read
// error both just stop the loop, so callers must compare the result with the length they need.
// pread leaves the descriptor's own offset alone, so sniffing does not disturb later reads.
size_t preadAll(int fd, void* buf, size_t len, off_t off) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + got, len - got, off + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// True only when the whole magic lies within the n bytes actually read; a short file gives false
// instead of comparing bytes of the buffer that were never filled.
bool startsWith(const unsigned char* p, size_t n, const char* magic, size_t off = 0) {
    size_t m = std::strlen(magic);
    return n >= off + m && std::memcmp(p + off, magic, m) == 0;
}

// The container by its content, whatever the file's name says.
Kind sniff(int fd) {
    unsigned char h[512];
    const size_t n = preadAll(fd, h, sizeof h, 0);
    // The tag header is 10 bytes long, so n >= 10 makes sure the flag byte h[5] and the size bytes
    // h[6] to h[9] were read.
    if (startsWith(h, n, "ID3") && n >= 10) {
        // A leading ID3v2 tag is followed by MPEG frames or, rarely, FLAC.
        off_t size = ((h[6] & 0x7f) << 21) | ((h[7] & 0x7f) << 14) | ((h[8] & 0x7f) << 7) | (h[9] & 0x7f);
        // The size holds 7 bits per byte and excludes the 10-byte header, and flag 0x10 announces
        // a 10-byte footer. Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio starts at
        // offset 267, or at 277 with a footer.
        size += 10 + ((h[5] & 0x10) ? 10 : 0);
        unsigned char after[4];
        if (preadAll(fd, after, 4, size) == 4 && startsWith(after, 4, "fLaC")) return Kind::FLAC;
        return Kind::MPEG;
    }
    if (startsWith(h, n, "fLaC")) return Kind::FLAC;
    if (startsWith(h, n, "OggS") && n >= 27) {
        // An Ogg page header is 27 bytes plus a segment table whose length is in byte 26. With one
        // segment the codec's first packet starts at offset 28; with the largest table, 255, it
        // starts at 282, still inside the 512-byte buffer.
        const size_t body = 27 + h[26];
        const unsigned char* p = h + body;
        const size_t left = n > body ? n - body : 0;
        if (startsWith(p, left, "\x01vorbis")) return Kind::OggVorbis;
        if (startsWith(p, left, "OpusHead")) return Kind::OggOpus;
        // The literal is split because a hex escape takes in every hex digit after it, and the F
        // of FLAC would become part of the number.
        if (startsWith(p, left, "\x7f" "FLAC")) return Kind::OggFlac;
        if (startsWith(p, left, "Speex   ")) return Kind::OggSpeex;
        return Kind::Unknown;
    }
    if (startsWith(h, n, "\x1a\x45\xdf\xa3")) return Kind::Matroska;
    if (startsWith(h, n, "ftyp", 4)) return Kind::MP4;
    if (startsWith(h, n, "RIFF") && startsWith(h, n, "WAVE", 8)) return Kind::WAV;
    // An MPEG frame starts with eleven set bits: the whole first byte and the top three bits of
    // the second.
    if (n >= 2 && h[0] == 0xff && (h[1] & 0xe0) == 0xe0) return Kind::MPEG;
    struct stat st {};
    // An ID3v1 tag fills the last 128 bytes of a file and begins with TAG, so it identifies an MP3
    // whose start is not recognised.
    if (::fstat(fd, &st) == 0 && st.st_size >= 128) {
        unsigned char t[3];
        if (preadAll(fd, t, 3, st.st_size - 128) == 3 && startsWith(t, 3, "TAG")) return Kind::MPEG;
    }
    return Kind::Unknown;
}

// A missing key and a key with an empty value list both give an empty string; front() may not be
// called on an empty list.
std::string firstValue(const TagLib::PropertyMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.isEmpty()) return "";
    return utf8(it->second.front());
}

// Returns its own string rather than a view, because leadingInt passes the result to strtoll,
// which needs a terminating zero.
std::string trimmed(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Leading whole number of a text such as "3", "03" or "3/12"; 0 when none.
int32_t leadingInt(std::string_view s) {
    std::string t = trimmed(s);
    if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '+' || t[0] == '-')) return 0;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    // Numbers outside 32 bits count as absent instead of being cut to some other value:
    // "3000000000" gives 0.
    if (errno || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

// "n/total" as used by TRCK, TPOS, TRACKNUMBER and DISCNUMBER.
void numberPair(const std::string& text, int32_t& n, int32_t& total) {
    // Both outputs are always overwritten. "3/12" gives 3 and 12, "3" gives 3 and 0, and "/12"
    // gives 0 and 12.
    n = leadingInt(text);
    size_t slash = text.find('/');
    total = slash == std::string::npos ? 0 : leadingInt(std::string_view(text).substr(slash + 1));
}

// Fills the fields that TagLib's basic Tag interface lacks, from its format-neutral property
// names. Later names are tried only while the field is still empty or 0, so the order of the lines
// sets the priority.
void fillFromProperties(TagData& d, const TagLib::PropertyMap& props) {
    TrackTags& t = d.tags;
    t.AlbumArtist = firstValue(props, "ALBUMARTIST");
    if (t.AlbumArtist.empty()) t.AlbumArtist = firstValue(props, "ALBUM ARTIST");
    numberPair(firstValue(props, "TRACKNUMBER"), t.Track, t.TrackTotal);
    // A total inside the number text wins. TRACKNUMBER "5" with TRACKTOTAL "11" gives 5 of 11, but
    // "5/10" keeps 10 whatever TRACKTOTAL says.
    if (t.TrackTotal == 0) t.TrackTotal = leadingInt(firstValue(props, "TRACKTOTAL"));
    if (t.TrackTotal == 0) t.TrackTotal = leadingInt(firstValue(props, "TOTALTRACKS"));
    numberPair(firstValue(props, "DISCNUMBER"), t.Disc, t.DiscTotal);
    if (t.DiscTotal == 0) t.DiscTotal = leadingInt(firstValue(props, "DISCTOTAL"));
    if (t.DiscTotal == 0) t.DiscTotal = leadingInt(firstValue(props, "TOTALDISCS"));
    t.Lyrics = firstValue(props, "LYRICS");
    if (t.Lyrics.empty()) {
        // Lyrics stored with a description have it appended to the key after a colon, so an exact
        // lookup misses them. The first such key with a value list ends the search.
        for (const auto& [key, values] : props) {
            if (key.startsWith("LYRICS:") && !values.isEmpty()) {
                t.Lyrics = utf8(values.front());
                break;
            }
        }
    }
    if (t.Lyrics.empty()) t.Lyrics = firstValue(props, "UNSYNCEDLYRICS");
}

// Must run before rawFromID3v2 and the ID3v1 branch of readFrom, which overwrite genreText with a
// form closer to the file. A year above INT32_MAX is held at that limit, so the cast cannot turn
// it negative.
void fillFromTag(TagData& d, const TagLib::Tag* tag) {
    if (!tag) return;
    d.tags.Title = utf8(tag->title());
    d.tags.Artist = utf8(tag->artist());
    d.tags.Album = utf8(tag->album());
    d.tags.Year = static_cast<int32_t>(std::min<unsigned>(tag->year(), INT32_MAX));
    d.genreText = utf8(tag->genre());
}

void rawFromID3v2(TagData& d, const TagLib::ID3v2::Tag* tag) {
    if (!tag) return;
    // Only the first frame of each identifier is kept. The key is built with an explicit size
    // because a ByteVector is not a terminated string.
    for (const auto& [id, frames] : tag->frameListMap()) {
        if (frames.isEmpty()) continue;
        std::string key(id.data(), id.size());
        d.raw.emplace(key, utf8(frames.front()->toString()));
    }
    // TagLib splits "(17)Rock & Roll" into the fields "17" and "Rock & Roll"
    // and turns the number alone into a name; the stored text is rebuilt so
    // the genre rules apply to what the file says.
    const auto& tcon = tag->frameListMap()["TCON"];
    if (!tcon.isEmpty()) {
        if (auto* f = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(tcon.front())) {
            const TagLib::StringList fields = f->fieldList();
            const std::string first = fields.isEmpty() ? "" : utf8(fields[0]);
            // Fields "17" and "Rock & Roll" become "(17)Rock & Roll", from which decodeGenre takes
            // the refinement. A lone "17" passes through the other branch unchanged and is named
            // there later; "Rock" and "Pop" are joined as "Rock Pop".
            if (fields.size() >= 2 && !first.empty() && first.find_first_not_of("0123456789") == std::string::npos)
                d.genreText = "(" + first + ")" + utf8(fields[1]);
            else if (!fields.isEmpty())
                d.genreText = utf8(fields.toString(" "));
        }
    }
    const auto& apic = tag->frameListMap()["APIC"];
    // A picture already stored is kept. The cast guards against a frame under APIC that TagLib
    // holds as another class, and the size is passed because image bytes may contain zeros.
    if (!apic.isEmpty() && d.pictureData.empty()) {
        if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(apic.front())) {
            d.pictureMime = utf8(p->mimeType());
            d.pictureData.assign(p->picture().data(), p->picture().size());
        }
    }
}

// Vorbis-comment names ignore case, so keys are lowered to one spelling: REPLAYGAIN_TRACK_GAIN in
// the file is found as replaygain_track_gain by applyGainAndTempo. Only the first value of a
// repeated field is kept.
void rawFromXiph(TagData& d, TagLib::Ogg::XiphComment* xc) {
    if (!xc) return;
    for (const auto& [name, values] : xc->fieldListMap()) {
        if (values.isEmpty()) continue;
        d.raw.emplace(toLower(utf8(name)), utf8(values.front()));
    }
    if (d.pictureData.empty()) {
        auto pics = xc->pictureList();
        if (!pics.isEmpty()) {
            d.pictureMime = utf8(pics.front()->mimeType());
            d.pictureData.assign(pics.front()->data().data(), pics.front()->data().size());
        }
    }
}

// Item types differ, so each needs its own accessor: tmpo is a number, covr a list of images, and
// the rest are read as text. emplace keeps the first entry when two items end up under the same
// name.
void rawFromMP4(TagData& d, const TagLib::MP4::Tag* tag) {
    if (!tag) return;
    for (const auto& [key, item] : tag->itemMap()) {
        std::string k = utf8(key);
        // Freeform atoms "----:mean:name" go by their name.
        if (k.rfind("----:", 0) == 0) k = k.substr(k.rfind(':') + 1);
        if (k == "tmpo") {
            d.raw.emplace(k, std::to_string(item.toInt()));
        } else if (k == "covr") {
            auto arts = item.toCoverArtList();
            // The cover goes to the picture fields and never into the raw map. A format other than
            // PNG, GIF or BMP is labelled as JPEG.
            if (!arts.isEmpty() && d.pictureData.empty()) {
                const auto& a = arts.front();
                d.pictureMime = a.format() == TagLib::MP4::CoverArt::PNG    ? "image/png"
                                : a.format() == TagLib::MP4::CoverArt::GIF  ? "image/gif"
                                : a.format() == TagLib::MP4::CoverArt::BMP  ? "image/bmp"
                                                                            : "image/jpeg";
                d.pictureData.assign(a.data().data(), a.data().size());
            }
        } else {
            // An item without text, such as the number pair of a track position, yields an empty
            // list and is left out.
            auto list = item.toStringList();
            if (!list.isEmpty()) d.raw.emplace(k, utf8(list.toString(" ")));
        }
    }
}

// The Vorbis comment takes precedence: the ID3v2 frames are read as raw fields only when there is
// no such comment.
void readFlac(TagData& d, TagLib::FLAC::File& f) {
    TagLib::Ogg::XiphComment* xc = f.hasXiphComment() ? f.xiphComment() : nullptr;
    fillFromTag(d, f.tag());
    if (xc) {
        fillFromProperties(d, xc->properties());
        rawFromXiph(d, xc);
    } else {
        fillFromProperties(d, f.properties());
        if (f.hasID3v2Tag()) rawFromID3v2(d, f.ID3v2Tag());
    }
    // Runs last and without checking for an earlier picture, so a native FLAC picture block
    // replaces one found in the comment or the ID3v2 tag.
    auto pics = f.pictureList();
    if (!pics.isEmpty() && !pics.front()->data().isEmpty()) {
        d.pictureMime = utf8(pics.front()->mimeType());
        d.pictureData.assign(pics.front()->data().data(), pics.front()->data().size());
    }
}

// A template because each Ogg file class returns its XiphComment from its own tag(), whereas the
// common base class offers only the plain Tag, which has no field list.
template <class OggFile>
void readOgg(TagData& d, OggFile& f) {
    TagLib::Ogg::XiphComment* xc = f.tag();
    fillFromTag(d, xc);
    if (xc) {
        fillFromProperties(d, xc->properties());
        rawFromXiph(d, xc);
    }
}

// The file as TagLib sees it, with a time limit: a file made to look like
// endless MPEG frames keeps TagLib looking for tags at about 0.3 s per MB,
// and whoever asked for the tags waits that long. Past the limit every read
// finds the end of the file, so TagLib gives up at once with what it has.
class DeadlineStream : public TagLib::IOStream {
public:
    // Keeps a reference, so the inner stream must outlive this one. The steady clock is used so
    // that a change of the system time cannot move the deadline.
    DeadlineStream(TagLib::IOStream& inner, std::chrono::steady_clock::time_point deadline)
        : inner_(inner), deadline_(deadline) {}
    bool expired() const { return expired_; }

    TagLib::FileName name() const override { return inner_.name(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        // Once set, expired_ stays set, so each later read is empty too. The clock is checked
        // before a read and does not interrupt one already under way.
        if (expired_ || std::chrono::steady_clock::now() >= deadline_) {
            expired_ = true;
            return {};
        }
        return inner_.readBlock(length);
    }
    // Writing does nothing here or in FdStream: tags are only read, and readOnly() tells TagLib
    // so.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return inner_.isOpen(); }
    void seek(long offset, Position p) override { inner_.seek(offset, p); }
    void clear() override { inner_.clear(); }
    long tell() const override { return inner_.tell(); }
    long length() override { return inner_.length(); }
    void truncate(long) override {}

private:
    TagLib::IOStream& inner_;
    const std::chrono::steady_clock::time_point deadline_;
    bool expired_ = false;
};

// The open file for TagLib, read with 64-bit offsets. TagLib counts
// positions in long, 32 bits on a 32-bit target, and its own stream fails
// on a file past 2 GiB there: every tag of it is lost, even those at its
// start. Here such a file looks 2 GiB long instead; tags in its first
// 2 GiB (where WAV recorders and taggers put LIST and id3 chunks before
// long data) are read, those beyond are out of reach.
class FdStream : public TagLib::IOStream {
public:
    // Takes ownership of the descriptor and closes it with the stream. The path is kept because
    // name() returns a pointer into it.
    FdStream(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        // A position past the end leaves 0 bytes. With 100 bytes in the file and the position at
        // 90, a request for 64 is cut to 10.
        const int64_t left = std::max<int64_t>(0, int64_t{lengthNow()} - pos_);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(left)));
        TagLib::ByteVector v(static_cast<unsigned int>(want), 0);
        const size_t got = want ? preadAll(fd_.get(), v.data(), want, static_cast<off_t>(pos_)) : 0;
        // The file may have shrunk since its length was taken, so the block and the position
        // follow the bytes really read.
        v.resize(static_cast<unsigned int>(got));
        pos_ += static_cast<int64_t>(got);
        return v;
    }
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_.get() >= 0; }
    void seek(long offset, Position p) override {
        const int64_t base = p == Beginning ? 0 : p == Current ? pos_ : int64_t{lengthNow()};
        int64_t to = 0;
        // If the sum does not fit in 64 bits it goes to the end it was heading for, and the clamp
        // below then keeps the position between 0 and LONG_MAX. From position 10, an offset of -50
        // gives -40 and so lands on 0. A position past the end of the file is allowed.
        if (__builtin_add_overflow(base, int64_t{offset}, &to)) to = offset < 0 ? 0 : std::numeric_limits<int64_t>::max();
        pos_ = std::clamp<int64_t>(to, 0, std::numeric_limits<long>::max());
    }
    void clear() override {}
    long tell() const override { return static_cast<long>(pos_); }
    long length() override { return lengthNow(); }
    void truncate(long) override {}

private:
    // Asks the system at each call, so a file that grows or shrinks is seen at its current size. A
    // failed fstat counts as length 0, which makes reads return nothing.
    long lengthNow() const {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return 0;
        return static_cast<long>(std::min<int64_t>(st.st_size, std::numeric_limits<long>::max()));
    }

    UniqueFd fd_;
    std::string path_;
    int64_t pos_ = 0;  // at most LONG_MAX
};

// Called right after each TagLib file object is built, before its tags are touched.
template <class F>
void requireValid(const F& f, const std::string& path) {
    if (!f.isValid()) throw Error("tags " + path + ": unreadable metadata");
}

// Long enough for any real file's tags, even on a slow memory card (they
// take a few reads near its start and end).
constexpr std::chrono::milliseconds kTagReadBudget{250};

TagData readFrom(TagLib::IOStream& stream, Kind kind, const std::string& path);

} // namespace

TagData readTagData(const std::string& path) {
    // TagLib would open a named pipe or a device by name and wait on it.
    UniqueFd owned = openRegularFile(path);
    Kind kind = sniff(owned.get());
    // WebM and Matroska carry no tags this reader knows.
    if (kind == Kind::Matroska) throw Error("tags " + path + ": no tags found");
    FdStream file(std::move(owned), path);
    // The budget starts here, after opening and sniffing, and covers all of readFrom, including
    // its search for MPEG frames.
    DeadlineStream stream(file, std::chrono::steady_clock::now() + kTagReadBudget);
    TagData d = readFrom(stream, kind, path);
    // Data read before the limit may lack fields, so it is discarded as a whole. An Error thrown
    // inside readFrom leaves before this check and keeps its own message.
    if (stream.expired())
        throw Error("tags " + path + ": not read within " + std::to_string(kTagReadBudget.count()) + " ms");
    return d;
}

namespace {

TagData readFrom(TagLib::IOStream& stream, Kind kind, const std::string& path) {
    // MPEG audio after leading junk: found by looking for two valid frames.
    if (kind == Kind::Unknown && TagLib::MPEG::File::isSupported(&stream)) kind = Kind::MPEG;
    if (kind == Kind::Unknown) throw Error("tags " + path + ": no tags found");

    // The TagLib objects below live only inside their case blocks, so everything wanted from them
    // is copied into d before the block ends.
    TagData d;
    switch (kind) {
    case Kind::MPEG: {
        // The last argument turns off the reading of audio properties such as length and bitrate,
        // here and in the other cases, as only tags are needed. The file object does not take over
        // the stream.
        TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        requireValid(f, path);
        fillFromTag(d, f.tag());
        fillFromProperties(d, f.properties());
        if (f.hasID3v2Tag()) {
            rawFromID3v2(d, f.ID3v2Tag());
        } else if (f.hasID3v1Tag()) {
            // The genre byte, named by the same list as the other tags.
            const unsigned g = f.ID3v1Tag()->genreNumber();
            // 255 means no genre. Any other byte is stored as its number, so 17 becomes "17" and
            // decodeGenre turns it into "Rock".
            d.genreText = g == 255 ? "" : std::to_string(g);
        }
        break;
    }
    case Kind::FLAC: {
        TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        requireValid(f, path);
        readFlac(d, f);
        break;
    }
    case Kind::OggVorbis: {
        TagLib::Ogg::Vorbis::File f(&stream, false);
        requireValid(f, path);
        readOgg(d, f);
        break;
    }
    case Kind::OggOpus: {
        TagLib::Ogg::Opus::File f(&stream, false);
        requireValid(f, path);
        readOgg(d, f);
        break;
    }
    case Kind::OggFlac: {
        TagLib::Ogg::FLAC::File f(&stream, false);
        requireValid(f, path);
        readOgg(d, f);
        break;
    }
    case Kind::OggSpeex: {
        TagLib::Ogg::Speex::File f(&stream, false);
        requireValid(f, path);
        readOgg(d, f);
        break;
    }
    case Kind::MP4: {
        TagLib::MP4::File f(&stream, false);
        requireValid(f, path);
        fillFromTag(d, f.tag());
        fillFromProperties(d, f.properties());
        rawFromMP4(d, f.tag());
        break;
    }
    case Kind::WAV: {
        TagLib::RIFF::WAV::File f(&stream, false);
        requireValid(f, path);
        // tag() is the ID3v2 chunk alone; a RIFF INFO list serves when there is none.
        if (f.hasID3v2Tag())
            fillFromTag(d, f.ID3v2Tag());
        else
            fillFromTag(d, f.InfoTag());
        fillFromProperties(d, f.properties());
        if (f.hasID3v2Tag()) rawFromID3v2(d, f.ID3v2Tag());
        // INFO fields join the raw map even when an ID3v2 tag was read; emplace leaves keys
        // already present as they are.
        if (f.hasInfoTag()) {
            for (const auto& [id, value] : f.InfoTag()->fieldListMap())
                d.raw.emplace(std::string(id.data(), id.size()), utf8(value));
        }
        break;
    }
    // Not reached: readTagData refuses Matroska, and Unknown has thrown above. The labels keep the
    // switch complete over Kind.
    case Kind::Matroska:
    case Kind::Unknown:
        break;
    }
    return d;
}

} // namespace

} // namespace velmo::library
