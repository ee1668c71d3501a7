#pragma once
// A shell command's standard output, for tests that ask a real tool
// (pactl, busctl) what the daemon's peers see.
#include <cstdio>
#include <string>

namespace velmo::testing {

inline std::string runCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

} // namespace velmo::testing
