#pragma once
// Helpers the text-format harnesses share.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmo::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property the parser promises did not hold: reported as a crash, so the
// input lands in the artifacts like any other finding.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz: property violated: %s\n", what);
    std::abort();
}
#define VELMO_FUZZ_CHECK(cond) \
    do {                       \
        if (!(cond)) ::velmo::fuzz::broken(#cond); \
    } while (0)

} // namespace velmo::fuzz
