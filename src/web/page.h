#pragma once

#include <string_view>

namespace velmo::web {

// The web remote page (page.html), embedded in the binary at build time.
std::string_view pageHtml();

} // namespace velmo::web
