// velmo-tool: debugging and benchmarking entry points for single files.
#include <cstdio>
#include <cstring>
#include <string>

int toolDecode(int argc, char** argv);
int toolPlay(int argc, char** argv);
int toolTags(int argc, char** argv);
int toolScan(int argc, char** argv);

static int usage() {
    std::fprintf(stderr, "usage: velmo-tool decode FILE [--seek MS] [--out FILE.raw]\n       velmo-tool scan FILE\n       velmo-tool tags FILE\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "decode") return toolDecode(argc - 2, argv + 2);
    if (cmd == "play") return toolPlay(argc - 2, argv + 2);
    if (cmd == "tags") return toolTags(argc - 2, argv + 2);
    if (cmd == "scan") return toolScan(argc - 2, argv + 2);
    return usage();
}
