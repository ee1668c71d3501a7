#pragma once
// Request bodies holding one small JSON object. Browsers and scripts send
// them loosely: member names in any letter case, extra members, trailing
// text after the object. Only the first value counts, and a member of the
// wrong type is refused rather than guessed at.
#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::web {

// The first JSON value of the body, which must be an object (null counts as
// an object with no members). Throws velmo::Error on an empty body,
// malformed text or another kind of value.
json::Value parseBodyObject(std::string_view body);

// The member whose name matches ignoring ASCII letter case; when several do,
// the last one wins. Missing or null: 0 / "". Throws velmo::Error when the
// value is of another type: a string, a bool or a number with a fraction or
// an exponent where an integer is expected, anything but a string where a
// string is expected.
int64_t intMember(const json::Value& object, std::string_view name);
std::string stringMember(const json::Value& object, std::string_view name);

} // namespace velmo::web
