#include "decode/audio_reader.h"

#include "core/buffered_source.h"
#include "core/stalling_source.h"
#include "core/error.h"
#include "decode/readers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmo::decode {

const std::set<std::string> audioExtensions = {".mp3", ".wav", ".flac", ".ogg", ".opus"};
const std::set<std::string> browseExtensions = {".mp3", ".wav", ".flac", ".ogg", ".opus", ".m3u", ".m3u8"};

std::string pathExtension(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '/') return {};
        if (c == '.') return path.substr(i - 1);
    }
    return {};
}

static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::unique_ptr<audioReader> openReader(ByteSource& src, const std::string& ext) {
    const std::string e = lower(ext);
    if (e == ".mp3") return newMP3Reader(src);
    if (e == ".ogg") return newVorbisReader(src);
    if (e == ".wav") return parseWAV(src);
    if (e == ".flac") return newFLACReader(src);
    if (e == ".webm") return newWebmReader(src);
    if (e == ".opus") {
        uint8_t magic[4];
        src.readFull(magic, sizeof magic);
        try {
            src.seek(0);
        } catch (const Error&) {
            // a failed rewind shows up as the reader's own error
        }
        static const uint8_t ebml[4] = {0x1A, 0x45, 0xDF, 0xA3};
        if (std::memcmp(magic, ebml, 4) == 0) return newWebmReader(src);
        return newOggOpusReader(src);
    }
    throw Error("unsupported format: " + ext);
}

OpenedAudio openAudio(const std::string& path) {
    OpenedAudio out;
    // The readers take the file a few bytes at a time; the buffer makes that
    // one system call per 64 KiB.
    std::unique_ptr<ByteSource> file = std::make_unique<FileSource>(path);
    if (const auto& stall = readStallFromEnv()) file = std::make_unique<StallingSource>(std::move(file), *stall);
    out.file = std::make_unique<BufferedSource>(std::move(file));
    // On a throw below, `out` (and with it the file) is destroyed: nothing stays open.
    out.reader = openReader(*out.file, pathExtension(path));
    out.path = path;
    return out;
}

std::vector<int16_t> floatToStereoInt16(const float* samples, size_t count, int channels) {
    if (channels <= 0) return {};
    const size_t ch = static_cast<size_t>(channels);
    const size_t frames = count / ch;
    std::vector<int16_t> out(frames * 2);
    auto conv = [](float v) -> int16_t {
        if (v != v) return 0;  // NaN from a damaged stream: silence, not UB
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        return static_cast<int16_t>(v * 32767.0f);
    };
    for (size_t i = 0; i < frames; ++i) {
        float l = samples[i * ch];
        float r = ch < 2 ? l : samples[i * ch + 1];
        out[2 * i] = conv(l);
        out[2 * i + 1] = conv(r);
    }
    return out;
}

} // namespace velmo::decode
