// velmo-tool tags FILE
// Prints the tags the daemon reads from one file, as one JSON object keyed by
// the record's field names.
#include "core/json.h"
#include "library/tags.h"

#include <cstdio>
#include <exception>
#include <string>

int toolTags(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: velmo-tool tags FILE\n");
        return 2;
    }
    try {
        const velmo::TrackTags t = velmo::library::readTags(argv[0]);
        std::printf("%s\n", velmo::json::write(velmo::library::tagsToJson(t)).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
