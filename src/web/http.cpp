/*
 * Splits and decodes request targets, looks up fields by exact name and builds the basic kinds of
 * answer. splitTarget cuts the target at its separators before decoding the pieces, so an escaped
 * one such as %26 stays part of its value. The lookups return an empty string both for an absent
 * name and for an empty value, so callers cannot tell the two apart.
 */
#include "web/http.h"

namespace velmo::web {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as written.
std::string unescape(std::string_view raw, bool plusIsSpace) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. In "a%20b"
        // the digits 2 and 0 give 32, a space, and i skips past them. Decoded text is not examined
        // again: "%2541" yields "%41", and "%2B" stays a plus even where a bare plus means a
        // space.
        if (c == '%' && i + 2 < raw.size()) {
            const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace

std::string Request::queryValue(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return {};
}

std::string Request::header(std::string_view lowerName) const {
    for (const auto& [k, v] : headers)
        if (k == lowerName) return v;
    return {};
}

Response Response::text(int status, std::string_view message) {
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body.assign(message);
    r.body.push_back('\n');
    return r;
}

Response Response::json(std::string_view jsonText, int status) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body.assign(jsonText);
    r.body.push_back('\n');
    return r;
}

Response Response::noContent() {
    Response r;
    r.status = 204;
    return r;
}

std::string decodePath(std::string_view raw) { return unescape(raw, false); }

std::string decodeQueryComponent(std::string_view raw) { return unescape(raw, true); }

void splitTarget(Request& r) {
    std::string_view t = r.target;
    const size_t q = t.find('?');
    const std::string_view path = t.substr(0, q);
    r.rawPath.assign(path);
    r.path = decodePath(path);
    // Cleared before the early return, so a reused request keeps no parameters from its former
    // target.
    r.query.clear();
    if (q == std::string_view::npos) return;
    std::string_view rest = t.substr(q + 1);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string key = decodeQueryComponent(pair.substr(0, eq));
        // Only the first "=" divides the pair: "a=b=c" gives "a" and "b=c", while a bare "a" gets
        // an empty value.
        std::string value = eq == std::string_view::npos ? std::string{} : decodeQueryComponent(pair.substr(eq + 1));
        r.query.emplace_back(std::move(key), std::move(value));
    }
}

} // namespace velmo::web
