#pragma once
// The reader contract: every decoder yields signed 16-bit little-endian PCM,
// interleaved, at the file's own rate. End of data is Status::eof(), the same
// status the mixer and the output stream pass on.
#include "core/byte_source.h"
#include "core/status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmo::decode {

// PulseAudio's PA_SAMPLE_S16LE.
constexpr uint8_t kSampleS16LE = 3;

struct ReadResult {
    size_t n = 0;
    Status status;
};

class audioReader {
public:
    virtual ~audioReader() = default;
    virtual int Bitrate() const = 0;     // kbit/s, 0 when unknown
    virtual int Channels() const = 0;
    virtual int DurationMs() const = 0;  // 0 when unknown
    virtual uint8_t Format() const { return kSampleS16LE; }
    // Fills a prefix of buf; see the contract in audio_reader.h's users.
    virtual ReadResult Read(uint8_t* buf, size_t len) = 0;
    virtual int SampleRate() const = 0;
    virtual Status SeekMs(int64_t ms) = 0;
};

// The open file (behind a read-ahead buffer) and the reader working on it.
// The reader is declared after the file so it is destroyed first.
struct OpenedAudio {
    std::unique_ptr<ByteSource> file;
    std::unique_ptr<audioReader> reader;
    // What openAudio opened: a second reader of the same file comes from it.
    std::string path;
};

// Throws velmo::Error with the texts of each reader; nothing stays open then.
OpenedAudio openAudio(const std::string& path);

// Picks a reader for an already open source by extension (".mp3", ...,
// compared lower-cased). Throws on unsupported formats and reader errors.
std::unique_ptr<audioReader> openReader(ByteSource& src, const std::string& ext);

// Extension of the last path element, with its dot and original case; empty
// when the last element has no dot.
std::string pathExtension(const std::string& path);

extern const std::set<std::string> audioExtensions;
extern const std::set<std::string> browseExtensions;

std::vector<int16_t> floatToStereoInt16(const float* samples, size_t count, int channels);

} // namespace velmo::decode
