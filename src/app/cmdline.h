#pragma once
// The daemon's command line: one option, -http PORT, then files.
#include <string>
#include <vector>

namespace velmo::app {

struct CommandLine {
    int http = 0;  // 0: use the setting
    std::vector<std::string> paths;
};

struct ParseOutcome {
    bool ok = false;
    int exitCode = 0;     // when !ok: 0 after -h, 2 for a bad option
    std::string message;  // what to print on standard error when !ok
    CommandLine cmd;
};

// Flag forms: -http 8080, -http=8080, --http 8080, --http=8080; options end
// at the first argument that is not one, or after "--".
ParseOutcome parseCommandLine(const std::vector<std::string>& args, const std::string& prog = "velmo");

std::string usageText(const std::string& prog = "velmo");

} // namespace velmo::app
