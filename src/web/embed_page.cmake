# Turns the page into a C++ source file at build time: cmake -DIN=page.html
# -DOUT=page_data.cpp -P embed_page.cmake. Bytes, not a string literal, so
# nothing the page contains can end the literal early.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 24 bytes a line (CMake's regular expressions have no counted repeats).
string(REPEAT "0x[0-9a-f][0-9a-f]," 24 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
set(text "// Generated from page.html by embed_page.cmake; edit the page, not this.
#include \"web/page.h\"

namespace velmo::web {
namespace {
const unsigned char kPage[] = {
${bytes}
};
} // namespace

std::string_view pageHtml() {
    return {reinterpret_cast<const char*>(kPage), ${size}};
}

} // namespace velmo::web
")
file(WRITE "${OUT}" "${text}")
