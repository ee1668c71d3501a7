/*
 * Builds, writes and parses a JSON value tree in which an object's members are an ordered list of
 * pairs. Incoming text is first scanned for nesting depth, then parsed by nlohmann's order-keeping
 * type, then copied level by level into Value, so member order survives a round trip. Outgoing
 * values pass through one recursive writer that appends to a single string and leaves reals and
 * strings to their own formatters. Apart from constants, nothing is shared between calls.
 */
#include "core/json.h"

#include "core/error.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velmo::json {

// A null value turns into an object first, so a chain of calls can start from an empty Value. The
// member is appended without a search for an equal key: keeping keys unique is up to the caller,
// and find returns the earliest match.
Value& Value::set(std::string key, Value v) {
    if (isNull()) *this = object();
    asObject().emplace_back(std::move(key), std::move(v));
    return *this;
}

Value& Value::push(Value v) {
    if (isNull()) *this = array();
    asArray().push_back(std::move(v));
    return *this;
}

// Linear search; a non-object gives nullptr just as a missing key does. The result points into
// this object's own storage, so do not keep it across a later set.
const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    for (const auto& [k, v] : asObject())
        if (k == key) return &v;
    return nullptr;
}

// Takes the shortest scientific form, splits it into digits and exponent, and places the decimal
// point by hand. A whole number gets no point: 3.0 becomes "3", which parse reads back as an
// integer.
std::string formatReal(double d) {
    if (std::isnan(d) || std::isinf(d)) return "null";  // JSON has no such numbers
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double; they fit well within the buffer, so r.ec is not consulted.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci: [-]D[.DDD]e[+-]XX
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    bool neg = sci[0] == '-';
    std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // Plain notation covers exponents -6 to 20: 1e20 is written as a 1 and twenty zeros, while
    // 1e21 becomes "1e+21" and 1.5e-7 becomes "1.5e-07".
    if (exp < -6 || exp >= 21) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
        return out;
    }
    if (exp < 0) {
        out += "0.";
        // 0.00012 arrives as "1.2e-04": exponent -4 gives three zeros after the point, then the
        // digits 12.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        // 1234.5 has digits 12345 and exponent 3, so four digits go before the point and the rest
        // after it.
        out += digits.substr(0, static_cast<size_t>(exp) + 1);
        out += '.';
        out += digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
}

std::string quoteString(std::string_view s, bool htmlSafe) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // File names and tags in other encodings end up here; what leaves
        // the process is always valid UTF-8.
        const size_t n = utf8SequenceLength(s, i);
        // Only the one bad byte is replaced by U+FFFD; scanning resumes at the next byte, so valid
        // text right after it is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        // U+2028 and U+2029 break JavaScript string literals.
        if (htmlSafe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        // The loop's own ++i steps over the last byte of the sequence.
        i += n - 1;
    }
    out += '"';
    return out;
}

// depth is the level of v itself: children are indented one level more and the closing bracket
// returns to depth. With indent 0 no line breaks or spaces are added. Recursion has no limit here,
// so values built by hand must stay reasonably shallow.
static void writeTo(std::string& out, const Value& v, const WriteOptions& opt, int depth) {
    auto newline = [&](int d) {
        if (!opt.indent) return;
        out += '\n';
        out.append(static_cast<size_t>(d * opt.indent), ' ');
    };
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(v.asInt()); break;
    case Value::Type::Real: out += formatReal(v.asDouble()); break;
    case Value::Type::String: out += quoteString(v.asString(), opt.htmlSafe); break;
    case Value::Type::Array: {
        const auto& a = v.asArray();
        if (a.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out += ',';
            newline(depth + 1);
            writeTo(out, a[i], opt, depth + 1);
        }
        newline(depth);
        out += ']';
        break;
    }
    case Value::Type::Object: {
        const auto& o = v.asObject();
        if (o.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        for (size_t i = 0; i < o.size(); ++i) {
            if (i) out += ',';
            newline(depth + 1);
            out += quoteString(o[i].first, opt.htmlSafe);
            out += opt.indent ? ": " : ":";
            writeTo(out, o[i].second, opt, depth + 1);
        }
        newline(depth);
        out += '}';
        break;
    }
    }
}

std::string write(const Value& v, WriteOptions opt) {
    std::string out;
    writeTo(out, v, opt, 0);
    return out;
}

static Value fromNlohmann(const nlohmann::ordered_json& j) {
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value();
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
        auto u = j.get<uint64_t>();
        // The parser reports non-negative integers as unsigned. Those up to INT64_MAX stay
        // integers; from 9223372036854775808 on they become doubles and may lose low digits.
        if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
        return Value(static_cast<int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        Array a;
        a.reserve(j.size());
        for (const auto& e : j) a.push_back(fromNlohmann(e));
        return Value(std::move(a));
    }
    case nlohmann::ordered_json::value_t::object: {
        Object o;
        for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), fromNlohmann(it.value()));
        return Value(std::move(o));
    }
    default: throw Error("unsupported JSON value");
    }
}

namespace {

constexpr int kMaxDepth = 64;

// Refuses nesting deeper than kMaxDepth before anything is built: the
// conversion below recurses once per level, and so does the writer.
// firstOnly: the text past the first closed container is not looked at.
void checkDepth(std::string_view text, bool firstOnly = false) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skipping the character after a backslash keeps \" from ending the string; brackets
            // inside strings must not count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 64th open level passes, the 65th throws. Bracket kinds are not matched here; a
            // text like [} is left for the parser to refuse.
            if (++depth > kMaxDepth) throw Error("json: nesting deeper than 64 levels");
        } else if (c == ']' || c == '}') {
            // Unbalanced closers are the parser's to report.
            if (depth > 0 && --depth == 0 && firstOnly) return;
        }
    }
}

} // namespace

// The text must hold exactly one value; empty input or trailing text other than whitespace throws.
// Library exceptions are rethrown as Error, so callers need to catch only that type.
Value parse(std::string_view text) {
    checkDepth(text);
    nlohmann::ordered_json j;
    try {
        j = nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    return fromNlohmann(j);
}

// For text that continues after the value: {"a":1} tail yields just the object. The caller does
// not learn where the value ended.
Value parseFirst(std::string_view text) {
    checkDepth(text, true);
    nlohmann::ordered_json j;
    // The stream form stops after the first value instead of demanding the
    // end of the text.
    std::istringstream in{std::string(text)};
    try {
        in >> j;
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    return fromNlohmann(j);
}

} // namespace velmo::json
