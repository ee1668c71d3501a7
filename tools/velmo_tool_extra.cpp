// velmo-tool-extra: the commands of velmo-tool that need more than the
// decoders; velmo-tool execs it with its own arguments.
#include <cstdio>
#include <string>

int toolPlay(int argc, char** argv);
int toolTags(int argc, char** argv);
int toolScan(int argc, char** argv);

int main(int argc, char** argv) {
    const std::string cmd = argc >= 2 ? argv[1] : "";
    if (cmd == "play") return toolPlay(argc - 2, argv + 2);
    if (cmd == "tags") return toolTags(argc - 2, argv + 2);
    if (cmd == "scan") return toolScan(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: velmo-tool play|scan|tags FILE ...\n");
    return 2;
}
