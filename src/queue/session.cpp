#include "queue/session.h"

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

#include <sys/stat.h>

#include <climits>

namespace velmo::queue {

namespace {

// When the first search finds a character to keep, the second must find one too, so only the first
// result needs the npos check.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// "list.m3u" gives "." and "/list.m3u" gives "/", so the result is never empty and can be joined
// with a relative entry.
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

void sessionText(const std::vector<std::string>& paths, std::string& out) {
    // Room for each path and its newline, plus one for the lone newline of an empty list, so the
    // appends below need no reallocation.
    size_t size = 1;
    for (const auto& p : paths) size += p.size() + 1;
    out.clear();
    out.reserve(size);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += '\n';
        out += paths[i];
    }
    out += '\n';
}

bool writeSessionText(const std::string& text) {
    try {
        const std::string dir = configDir();
        makeDirs(dir, 0755);
        writeFileAtomic(joinPath(dir, "session.m3u"), text, 0644);
        return true;
    } catch (const Error&) {
        return false;  // best effort: the next publication writes it again
    }
}

bool saveSession(const std::vector<std::string>& paths) {
    std::string text;
    sessionText(paths, text);
    return writeSessionText(text);
}

// The key names must stay in step with loadSessionPos, which compares them in lower case.
void writeSessionPos(int current, int64_t positionMs) {
    try {
        json::Value v = json::Value::object();
        v.set("current", current).set("positionMs", positionMs);
        writeFileAtomic(joinPath(configDir(), "session_pos.json"), json::write(v), 0644);
    } catch (const Error&) {
    }
}

std::pair<int, int64_t> parseSessionPos(std::string_view text) {
    // The file is the daemon's own, but a truncated write, a hand edit or
    // another program may have left anything in it; whatever is not a
    // position the queue could have written means "start from the top"
    // rather than a wrapped index or a negative position.
    constexpr std::pair<int, int64_t> kStart{0, 0};
    try {
        json::Value v = json::parse(text);
        if (!v.isObject()) return kStart;
        int64_t current = 0, pos = 0;
        for (const auto& [k, val] : v.asObject()) {
            const std::string lk = toLower(k);
            if (lk == "current") {
                if (!val.isInt()) return kStart;
                current = val.asInt();
            } else if (lk == "positionms") {
                if (!val.isInt()) return kStart;
                pos = val.asInt();
            }
        }
        if (current < 0 || current > INT_MAX || pos < 0) return kStart;
        return {static_cast<int>(current), pos};
    } catch (const Error&) {
        return kStart;
    }
}

std::pair<int, int64_t> loadSessionPos() {
    try {
        return parseSessionPos(readFile(joinPath(configDir(), "session_pos.json")));
    } catch (const Error&) {
        return {0, 0};
    }
}

std::vector<std::string> m3uLines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0, lineNo = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        // Blank and "#" lines count too, so the number in the error matches what an editor shows.
        ++lineNo;
        // The cap is on what the line says: its "\r\n" does not count.
        const size_t len = end > start && text[end - 1] == '\r' ? end - 1 - start : end - start;
        if (len > kMaxPlaylistLine) throw Error("line " + std::to_string(lineNo) + ": longer than 64 KiB");
        std::string line = trim(std::string(text.substr(start, end - start)));
        // Without a final newline, end is text.size(), so start passes it and the loop stops. For
        // "a\n#x\nb" the starts are 0, 2, 5 and then 7, giving "a" and "b".
        start = end + 1;
        if (!line.empty() && line[0] != '#') out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> readM3ULines(const std::string& path) {
    const std::string tooLarge = "read " + path + ": playlist larger than 16 MiB";
    struct stat st {};
    UniqueFd fd = openRegularFile(path, &st);
    // Refuses an oversized file before any of it is read; exactly 16 MiB still passes.
    if (st.st_size > static_cast<off_t>(kMaxPlaylistBytes)) throw Error(tooLarge);
    // The size was looked at before the read; a file still growing is
    // stopped at the limit all the same.
    const std::string text = readAll(fd.get(), path, kMaxPlaylistBytes);
    if (text.size() > kMaxPlaylistBytes) throw Error(tooLarge);
    try {
        return m3uLines(text);
    } catch (const Error& e) {
        // m3uLines knows only line numbers, so the path is added here.
        throw wrapError("read " + path, e);
    }
}

std::vector<std::string> readM3U(const std::string& path) {
    std::vector<std::string> lines = readM3ULines(path);
    const std::string dir = dirOf(path);
    // m3uLines drops empty lines, which is what makes line[0] valid here.
    for (auto& line : lines)
        if (line[0] != '/') line = joinPath(dir, line);
    return lines;
}

std::vector<std::string> parseM3U(const std::string& path) {
    std::vector<std::string> out;
    for (auto& p : readM3U(path)) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is kept and a dangling one is
        // dropped.
        if (::stat(p.c_str(), &st) != 0) continue;
        // Only a regular file is a track: a pipe or a device would block
        // whoever opens it, a folder is not a track.
        if (!S_ISREG(st.st_mode)) {
            logf("m3u: skip {}: not a regular file", p);
            continue;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// "../Mix: 1 " becomes "Mix 1": dots, slash and colon go, then the outer space. Bytes of non-ASCII
// letters go too, so a name made only of them comes back empty.
std::string safeName(const std::string& name) {
    std::string kept;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
            c == '_')
            kept += static_cast<char>(c);
    }
    return trim(kept);
}

std::string playlistDir(const Settings& s) {
    return s.PlaylistPath.empty() ? joinPath(configDir(), "playlists") : s.PlaylistPath;
}

void writeSavedPlaylist(const std::string& dir, const std::string& stem, const std::vector<std::string>& paths) {
    try {
        makeDirs(dir, 0755);
    } catch (const Error&) {
        // the write below reports the problem
    }
    // The header starts with "#", so m3uLines skips it when the playlist is read back.
    std::string text = "#EXTM3U\n";
    for (const auto& p : paths) text += p + "\n";
    writeFileAtomic(joinPath(dir, stem + ".m3u"), text, 0644);
}

} // namespace velmo::queue
