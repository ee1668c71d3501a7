// velmo-tool: debugging and benchmarking entry points for single files.
//
// "decode" is the decoders' benchmark entry, so this binary links only the
// decoders: its start-up must not cost more than the work it measures. The
// other commands live in the helper velmo-tool-extra (sound server, library,
// tags, analysis) and are handed over with exec.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int toolDecode(int argc, char** argv);

static int usage() {
    std::fprintf(stderr,
                 "usage: velmo-tool decode FILE [--seek MS] [--out FILE.raw]\n"
                 "       velmo-tool scan FILE\n"
                 "       velmo-tool tags FILE\n"
                 "       velmo-tool play FILE [--gain DB] [--speed X] [--eq TYPE:FREQ:GAIN:Q ...] [--seek MS]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "decode") return toolDecode(argc - 2, argv + 2);
    if (cmd != "play" && cmd != "tags" && cmd != "scan") return usage();
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "velmo-tool: cannot find itself: %s\n", std::strerror(errno));
        return 1;
    }
    self[n] = '\0';
    std::string dir = self;
    dir.erase(dir.rfind('/') + 1);
    // In the build tree the helper sits beside this binary; installed, it is
    // in a private folder, found relative to this one so that any prefix (a
    // package, /usr/local, a test's temporary one) works.
    std::string candidates[] = {dir + "velmo-tool-extra", dir + VELMO_TOOL_EXTRA_FROM_BINDIR};
    std::string tried;
    for (std::string& extra : candidates) {
        argv[0] = extra.data();
        ::execv(extra.c_str(), argv);
        // Only a missing file sends us on to the next place.
        if (errno != ENOENT) {
            std::fprintf(stderr, "velmo-tool: %s: %s\n", extra.c_str(), std::strerror(errno));
            return 1;
        }
        tried += (tried.empty() ? "" : ", ") + extra;
    }
    std::fprintf(stderr, "velmo-tool: velmo-tool-extra: No such file or directory (looked for %s)\n", tried.c_str());
    return 1;
}
