#pragma once
// Small exact text helpers used wherever the system writes its own texts.
#include <string>
#include <string_view>

namespace velmo {

// Double-quoted with backslash escapes for quotes, backslashes and control
// characters (the "%q" form of log lines and errors).
std::string quote(std::string_view s);

// URL query component: letters, digits and - _ . ~ kept, space as '+',
// every other byte as %XX in upper case.
std::string queryEscape(std::string_view s);

// Lexical path cleaning: "." and ".." resolved, repeated slashes collapsed,
// no trailing slash ("" becomes ".").
std::string cleanPath(std::string_view p);

// a joined with b by one slash, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

std::string toLower(std::string_view s);

// Length of the valid UTF-8 sequence that starts at s[i], 0 when the bytes
// there are not one (bad lead or continuation bytes, overlong forms,
// surrogates, beyond U+10FFFF).
size_t utf8SequenceLength(std::string_view s, size_t i);
bool isValidUTF8(std::string_view s);
// s with every byte that is not part of valid UTF-8 replaced by U+FFFD: file
// names and tags in other encodings reach every text the process sends.
std::string repairUTF8(std::string_view s);

// Display name of a path: its last element without everything from the
// last "." (used wherever a title is missing).
std::string displayName(std::string_view path);

} // namespace velmo
