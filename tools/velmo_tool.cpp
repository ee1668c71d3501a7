// velmo-tool: debugging and benchmarking entry points for single files.
//
// "decode" is the decoders' benchmark entry, so this binary links only the
// decoders: its start-up must not cost more than the work it measures. The
// other commands live in velmo-tool-extra beside it (sound server, library,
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
    std::string extra = self;
    extra = extra.substr(0, extra.rfind('/') + 1) + "velmo-tool-extra";
    argv[0] = extra.data();
    ::execv(extra.c_str(), argv);
    std::fprintf(stderr, "velmo-tool: %s: %s\n", extra.c_str(), std::strerror(errno));
    return 1;
}
