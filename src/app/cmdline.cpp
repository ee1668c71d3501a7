/*
 * Turns the argument list into a port and a list of paths. One index walks the options and stops
 * at the first path, and a second loop continues from there, so an option after a path is taken as
 * a path.
 */
#include "app/cmdline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velmo::app {

std::string usageText(const std::string& prog) {
    return "Usage of " + prog + ":\n  -http int\n    \tHTTP server port (0 = use settings.json)\n";
}

// Base 0 lets the prefix choose the base: 0x1F90 reads as 8080 and 010 as 8. Trailing text fails
// the end check, as in 80a.
static bool parseInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, const std::string& prog) {
    ParseOutcome res;
    auto fail = [&](const std::string& msg) {
        res.ok = false;
        res.exitCode = 2;
        res.message = msg + "\n" + usageText(prog);
        return res;
    };
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // "-" alone is a path
        if (a == "--") {
            ++i;
            break;
        }
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
        std::string value;
        bool hasValue = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            res.ok = false;
            res.exitCode = 0;
            res.message = usageText(prog);
            return res;
        }
        if (name != "http") return fail("flag provided but not defined: -" + name);
        // An empty value after the equals sign, as in -http=, counts as given and fails in
        // parseInt instead of taking the next argument.
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -http");
            value = args[++i];
        }
        int port = 0;
        if (!parseInt(value, port)) return fail("invalid value \"" + value + "\" for flag -http: parse error");
        // The number is not checked against the port range, and a repeated option overwrites the
        // earlier one.
        res.cmd.http = port;
    }
    for (; i < args.size(); ++i) res.cmd.paths.push_back(args[i]);
    res.ok = true;
    return res;
}

} // namespace velmo::app
