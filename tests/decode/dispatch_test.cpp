/*
 * Checks how an audio file is opened and how the readers report trouble. The OpenAudio tests write
 * files into a fresh temporary directory and compare what openAudio makes of each path, either the
 * stream's format or the text of the error. The Readers tests build readers directly on fixture
 * bytes in a source that can be told to throw, before the reader is made or while it is in use.
 * The last test compares converted samples with exact values.
 */
#include "core/error.h"
#include "decode/readers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace velmo;
using namespace velmo::decode;
using namespace velmo::testutil;
namespace fs = std::filesystem;

namespace {

class OpenAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmo-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates parent directories as well, so rel may contain one, as in "dir.flac/Song.Mp3".
    std::string put(const std::string& rel, const std::vector<uint8_t>& bytes) {
        const fs::path p = fs::path(dir_) / rel;
        fs::create_directories(p.parent_path());
        writeFileBytes(p, bytes);
        return p;
    }
    // Turns the outcome into a string to compare. Only Error is caught; an exception of another
    // type escapes and fails the test.
    static std::string openError(const std::string& path) {
        try {
            openAudio(path);
        } catch (const Error& e) {
            return e.what();
        }
        return "(opened)";
    }
    // Runs one reader on the bytes without openAudio, to get the error text that openAudio should
    // give when it picks that reader.
    static std::string readerError(std::unique_ptr<audioReader> (*make)(ByteSource&), std::vector<uint8_t> bytes) {
        MemorySource src(std::move(bytes));
        try {
            make(src);
        } catch (const Error& e) {
            return e.what();
        }
        return "(opened)";
    }

    std::string dir_;
};

TEST_F(OpenAudio, PicksTheReaderByExtensionWhateverItsCase) {
    const auto mp3 = readFileBytes(fixturePath("mp3_stereo_44100.mp3"));
    const auto wav = readFileBytes(fixturePath("pcm_s16_mono_8000.wav"));
    struct Case {
        std::string path;
        const std::vector<uint8_t>* bytes;
        int channels, rate;
    };
    // The directory named dir.flac holds an MP3: only the extension of the last path component may
    // count, or the FLAC reader would be picked.
    const Case cases[] = {
        {"Song.MP3", &mp3, 2, 44100},
        {"dir.flac/Song.Mp3", &mp3, 2, 44100},
        {"take.WAV", &wav, 1, 8000},
    };
    for (const auto& c : cases) {
        auto a = openAudio(put(c.path, *c.bytes));
        EXPECT_EQ(a.reader->Channels(), c.channels) << c.path;
        EXPECT_EQ(a.reader->SampleRate(), c.rate) << c.path;
    }
    // A FLAC file named .ogg goes to the Vorbis reader and fails there.
    EXPECT_EQ(openError(put("x.ogg", readFileBytes(fixturePath("flac16_stereo_44100.flac")))),
              "vorbis: not a Vorbis stream");
}

TEST_F(OpenAudio, UnsupportedFormatNamesTheExtensionAsWritten) {
    const std::vector<uint8_t> junk(16, 'x');
    // The extension runs from the last dot of the file name. "track" has none, so the message ends
    // after the colon, and the dot in album.v2 is ignored.
    EXPECT_EQ(openError(put("album.v2/track", junk)), "unsupported format: ");
    EXPECT_EQ(openError(put("a.m4a", junk)), "unsupported format: .m4a");
    EXPECT_EQ(openError(put("Cover.JPG", junk)), "unsupported format: .JPG");
    EXPECT_EQ(openError(put("trailing.", junk)), "unsupported format: .");
}

TEST_F(OpenAudio, MissingFileFailsBeforeTheExtensionMatters) {
    const std::string p = dir_ + "/nope.m4a";
    // The extension .m4a is unsupported too, so NotFoundError shows that opening the file comes
    // first.
    EXPECT_THROW(openAudio(p), NotFoundError);
    // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
    EXPECT_EQ(openError(p).rfind("open " + p + ": ", 0), 0u) << openError(p);
}

TEST_F(OpenAudio, OpusExtensionIsSniffed) {
    // EBML signature: the WebM reader; anything else: the Ogg Opus reader.
    // Each must reach its reader from the first byte of the file.
    std::vector<uint8_t> ebml = {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x00, 0x00};
    std::vector<uint8_t> ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // Neither input is a complete stream, so both opens fail. Equal texts show which reader was
    // picked, and that the bytes read for sniffing were given back.
    EXPECT_EQ(openError(put("a.opus", ebml)), readerError(newWebmReader, ebml));
    EXPECT_EQ(openError(put("b.Opus", ogg)), readerError(newOggOpusReader, ogg));
    // Three bytes are too few for the four-byte signature, which is told apart from a file with
    // nothing in it.
    EXPECT_EQ(openError(put("short.opus", {0x1A, 0x45, 0xDF})), "unexpected EOF");
    EXPECT_EQ(openError(put("empty.opus", {})), "EOF");
}

// The count includes ".", ".." and the descriptor opendir itself holds. These are the same each
// time, so only the difference between two counts has a meaning.
size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(OpenAudio, FailedOpensLeaveNoFileOpen) {
    const std::vector<uint8_t> junk(64, 0x5A);
    // Covers a refusal by each reader chosen here as well as the unsupported extension, where no
    // reader is made.
    const std::string paths[] = {put("a.wav", junk), put("b.mp3", junk), put("c.flac", junk), put("d.ogg", junk),
                                 put("e.m4a", junk), put("f.opus", junk)};
    const size_t before = openFds();
    for (const auto& p : paths) EXPECT_NE(openError(p), "(opened)") << p;
    EXPECT_EQ(openFds(), before);
}

// A source whose reads start failing on demand, like a card pulled mid-track.
class FailingSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    size_t read(void* buf, size_t n) override {
        if (fail) throw Error("read: device gone");
        return MemorySource::read(buf, n);
    }
    void seek(int64_t off) override {
        if (fail) throw Error("seek: device gone");
        MemorySource::seek(off);
    }
    // May be changed while a reader is in use: the reader works on this object by reference, so
    // its next read or seek sees the new value.
    bool fail = false;
};

TEST(Readers, ReadFailureIsAnErrorNotTheEnd) {
    struct Case {
        const char* file;
        std::unique_ptr<audioReader> (*make)(ByteSource&);
    };
    const Case cases[] = {
        {"pcm_s16_stereo_44100.wav", parseWAV},
        {"pcm_ulaw_1ch_8000.wav", parseWAV},
        {"mp3_stereo_44100.mp3", newMP3Reader},
        {"flac16_stereo_44100.flac", newFLACReader},
        {"vorbis_stereo_44100.ogg", newVorbisReader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Must outlive the reader made from it, hence declared first.
        FailingSource src(readFileBytes(fixturePath(c.file)));
        auto r = c.make(src);
        uint8_t buf[4096];
        ASSERT_TRUE(r->Read(buf, sizeof buf).status.isOk());
        src.fail = true;
        Status end;
        // Samples decoded earlier may still be handed out, so the reader is drained and only the
        // final status is judged.
        decodeAll(*r, 4096, &end);
        EXPECT_TRUE(end.isError()) << end.message();
    }
}

// The libraries behind these readers call back into the source; what the
// source throws must come back out of the reader with its own text.
TEST(Readers, CallbackFailuresKeepTheirText) {
    struct Case {
        const char* file;
        std::unique_ptr<audioReader> (*make)(ByteSource&);
        bool recovers;  // seeks and plays again once the source works
    };
    const Case cases[] = {
        {"mp3_stereo_44100.mp3", newMP3Reader, true},
        {"flac16_stereo_44100.flac", newFLACReader, true},
        // vorbisfile's state stays broken after a failed read: the track
        // ends there.
        {"vorbis_stereo_44100.ogg", newVorbisReader, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        {
            FailingSource src(readFileBytes(fixturePath(c.file)));
            src.fail = true;
            try {
                c.make(src);
                // ADD_FAILURE does not return, so the rest of this case and the other readers are
                // still tested.
                ADD_FAILURE() << "opened without reading";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "read: device gone");
            }
        }
        FailingSource src(readFileBytes(fixturePath(c.file)));
        auto r = c.make(src);
        uint8_t buf[4096];
        ASSERT_TRUE(r->Read(buf, sizeof buf).status.isOk());
        src.fail = true;
        // Making a reader throws, but a failed seek is returned as a Status with the source's text
        // unchanged.
        EXPECT_EQ(r->SeekMs(1000).message(), "seek: device gone");
        Status end;
        decodeAll(*r, 4096, &end);
        EXPECT_EQ(end.message(), "read: device gone");
        if (!c.recovers) continue;
        src.fail = false;
        const Status st = r->SeekMs(500);
        EXPECT_TRUE(st.isOk()) << st.message();
        EXPECT_TRUE(r->Read(buf, sizeof buf).status.isOk());
    }
}

TEST(FloatToStereoInt16, ClipsTruncatesAndKeepsTwoChannels) {
    struct Case {
        std::vector<float> in;
        int channels;
        std::vector<int16_t> want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Samples are clipped to -1..1, multiplied by 32767 and truncated toward zero: 0.5 gives
    // 16383.5, so 16383, and -1 gives -32767. Mono is doubled, and six channels keep their first
    // two. A sample without a full frame is dropped, such as the 0.7 in the second case. NaN
    // becomes 0, and zero channels give no output.
    const Case cases[] = {
        {{0.5f, 2.0f}, 1, {16383, 16383, 32767, 32767}},
        {{1.0f, -1.0f, -0.99999f, 0.00002f, 0.7f}, 2, {32767, -32767, -32766, 0}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, -0.1f, -0.2f, -0.3f, -0.4f, -0.5f, -0.6f},
         6,
         {3276, 6553, -3276, -6553}},
        {{-inf, inf, nan, 0.0f}, 2, {-32767, 32767, 0, 0}},
        {{0.5f}, 2, {}},
        {{0.5f, 0.5f}, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(floatToStereoInt16(c.in.data(), c.in.size(), c.channels), c.want) << c.channels << " channels";
}

} // namespace
