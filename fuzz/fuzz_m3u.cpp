// Playlists as uploads, the web remote and the D-Bus methods hand them to
// the queue: the line splitter, and the whole file read with its relative
// entries joined to the playlist's folder. One file in a private folder is
// rewritten for every input, so no input sees another's.
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "fuzz_text.h"
#include "queue/session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace velmo;

namespace {

std::string gList;
std::string gDir;  // the private folder, removed at exit

void removeDir() {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}  // the playlist file

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/velmo-fuzz-m3u-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    gDir = dir;
    std::atexit(removeDir);
    gList = std::string(dir) + "/lists/trip.m3u";
    makeDirs(std::string(dir) + "/lists", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    std::vector<std::string> lines;
    bool refused = false;
    try {
        lines = queue::m3uLines(text);
    } catch (const Error&) {
        refused = true;
    }
    for (const auto& l : lines) {
        VELMO_FUZZ_CHECK(!l.empty() && l[0] != '#');
        VELMO_FUZZ_CHECK(l.size() <= queue::kMaxPlaylistLine);
        VELMO_FUZZ_CHECK(l.find('\n') == std::string::npos);
        VELMO_FUZZ_CHECK(l.find_first_of(" \t\r\v\f") != 0 && l.find_last_of(" \t\r\v\f") != l.size() - 1);
    }

    // The file read gives the same entries, relative ones under its folder.
    // Written in place: a synced, renamed write per input would cost more
    // than the parse.
    {
        std::FILE* f = std::fopen(gList.c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
    }
    std::vector<std::string> entries;
    try {
        entries = queue::readM3U(gList);
        VELMO_FUZZ_CHECK(!refused);
    } catch (const Error&) {
        VELMO_FUZZ_CHECK(refused);
        return 0;
    }
    VELMO_FUZZ_CHECK(entries.size() == lines.size());
    const std::string dir = gList.substr(0, gList.rfind('/'));
    for (size_t i = 0; i < entries.size(); ++i) {
        VELMO_FUZZ_CHECK(!entries[i].empty() && entries[i][0] == '/');
        if (lines[i][0] != '/') VELMO_FUZZ_CHECK(entries[i] == joinPath(dir, lines[i]));
    }
    return 0;
}
