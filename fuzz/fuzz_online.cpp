// The metadata services' answers (LRCLIB's lyrics, TheAudioDB's artist and
// album searches) through the same fetch functions the enricher calls, with
// the network replaced by the input. The first byte picks the request, the
// second the answer's status; the rest is the answer's body. Cover
// downloads are answered 404, so nothing is written to the art cache and no
// input leaves anything for the next.
#include "enrich/lyrics.h"
#include "enrich/online.h"
#include "fuzz_text.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace velmo;

namespace {

std::string gArtDir;
std::string gDir;  // the private folder, removed at exit

void removeDir() {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/velmo-fuzz-online-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    gDir = dir;
    std::atexit(removeDir);
    gArtDir = std::string(dir) + "/art";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr long kStatus[] = {200, 200, 200, 200, 404, 400, 429, 500, 503, 0};
    const int which = data[0] % 3;
    const long status = kStatus[data[1] % (sizeof kStatus / sizeof kStatus[0])];
    const std::string body(fuzz::asText(data + 2, size - 2));

    enrich::Online o;
    o.lrclibURL = "http://lrclib.invalid";
    o.audiodbURL = "http://audiodb.invalid";
    o.artDir = gArtDir;
    int calls = 0;
    o.get = [&](const std::string& url, std::chrono::milliseconds, size_t limit) {
        enrich::HttpResult r;
        if (calls++ > 0) {
            VELMO_FUZZ_CHECK(limit == enrich::kImageLimit);
            r.status = 404;
            return r;
        }
        VELMO_FUZZ_CHECK(url.rfind("http://", 0) == 0 && limit == enrich::kJSONLimit);
        r.status = status;
        if (status == 0) {
            r.error = "no answer";
        } else if (body.size() > limit) {
            r.error = "answer larger than the limit";
        } else {
            r.body = body;
        }
        return r;
    };

    switch (which) {
    case 0: {
        const enrich::LyricsAnswer a = enrich::fetchLRCLIB(o, "Title", "Artist", "Album", 183000);
        if (!a.error.empty()) VELMO_FUZZ_CHECK(a.synced.empty() && a.plain.empty());
        // What the enricher counts and what is later published.
        (void)enrich::parseLRC(a.synced).size();
        (void)enrich::lyricsJSON(a.synced, a.plain);
        break;
    }
    case 1: {
        const enrich::ArtistAnswer a = enrich::fetchAudioDBartist(o, "Artist");
        VELMO_FUZZ_CHECK(a.imagePath.empty());
        break;
    }
    default: {
        const enrich::AlbumAnswer a = enrich::fetchAudioDBAlbum(o, "Artist", "Album");
        VELMO_FUZZ_CHECK(a.coverPath.empty());
        break;
    }
    }
    VELMO_FUZZ_CHECK(calls <= 2);
    return 0;
}
