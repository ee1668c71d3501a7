/*
 * Cuts a multipart/form-data body into parts as its pieces arrive and reports them to an Events
 * object. A caller takes the boundary from the Content-Type with boundaryOf, builds the parser,
 * passes the pieces to write and ends with finish, which throws unless the closing delimiter was
 * seen. write appends to buf_, and run moves through the states until the buffered bytes no longer
 * settle the next step; the undecided rest waits there for the next piece. An exception leaving
 * run, one thrown by Events included, puts the parser in Failed, where write and finish throw.
 */
#include "web/multipart.h"

#include "core/error.h"
#include "core/text.h"

#include <utility>
#include <vector>

namespace velmo::web {

namespace {

// A part's header block is a few short lines; a longer one is not a form.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Spaces a sender may put between a delimiter and its line end.
constexpr size_t kMaxPadding = 256;
// Also bounds what scan holds back: a delimiter is at most 4 + 200 bytes, so up to 203 bytes of a
// possible start stay buffered.
constexpr size_t kMaxBoundary = 200;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Ends an unquoted value. The parser then skips to the next ';', so "boundary=abc, x; y=1" gives
// boundary "abc" and y "1".
bool isTokenEnd(char c) { return c == ';' || isBlank(c) || c == ','; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A header value of the form "type; key=value; key="quoted value"": the type
// in lower case, then the parameters, keys in lower case, in order.
struct HeaderValue {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    // The pointer leads into params and holds until that vector changes.
    const std::string* param(std::string_view key) const {
        for (const auto& [k, v] : params)
            if (k == key) return &v;
        return nullptr;
    }
};

HeaderValue parseHeaderValue(std::string_view v) {
    HeaderValue out;
    // Without a ';' this is npos: the whole text becomes the type and the loop does not run.
    // Otherwise i stands on a ';' at the start of each round.
    size_t i = v.find(';');
    out.type = toLower(trimmed(v.substr(0, i)));
    while (i != std::string_view::npos && i < v.size()) {
        ++i;  // past ';'
        while (i < v.size() && isBlank(v[i])) ++i;
        const size_t keyStart = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string key = toLower(trimmed(v.substr(keyStart, i - keyStart)));
        std::string value;
        if (i < v.size() && v[i] == '=') {
            ++i;
            while (i < v.size() && isBlank(v[i])) ++i;
            if (i < v.size() && v[i] == '"') {
                for (++i; i < v.size() && v[i] != '"'; ++i) {
                    // A backslash makes the next character literal, so "a\"b" yields a"b instead
                    // of ending at the inner quote. As the very last character it is kept.
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    value += v[i];
                }
                if (i < v.size()) ++i;  // closing quote
            } else {
                while (i < v.size() && !isTokenEnd(v[i])) value += v[i++];
            }
        }
        // The first of two equal keys wins: "a=1; a=2" keeps 1. An empty key, as between two
        // semicolons, is dropped; a key without '=' is stored with an empty value.
        if (!key.empty() && !out.param(key)) out.params.emplace_back(std::move(key), std::move(value));
        // Starts behind a closed quoted value, so a ';' inside the quotes does not split it.
        i = v.find(';', i);
    }
    return out;
}

// An extended parameter value (charset'language'percent-encoded); false for
// a charset other than UTF-8 or ASCII, or a broken form.
bool decodeExtended(std::string_view v, std::string& out) {
    // In UTF-8''na%C3%AFve the quotes are at 5 and 6: the charset is the text before the first,
    // the language between them is ignored, and the value starts at 7.
    const size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    const size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    const std::string charset = toLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return false;
    // A later failure can leave part of the value in out, so callers may use it only after true.
    out.clear();
    for (size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        // Two digits must follow the '%'; a value ending in "%4" is refused here before anything
        // is read past its end.
        if (i + 2 >= v.size()) return false;
        const int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

} // namespace

// events is held by reference and must outlive the parser.
MultipartParser::MultipartParser(std::string boundary, Events& events)
    : delimiter_("\r\n--" + boundary), events_(events), buf_("\r\n") {
    // The leading line break stands for the one the first delimiter, at the
    // very start of the body, does not have.
}

std::string MultipartParser::boundaryOf(std::string_view contentType) {
    // The type is compared in lower case, but the boundary keeps its case, since it must match the
    // body byte for byte.
    const HeaderValue v = parseHeaderValue(contentType);
    if (v.type != "multipart/form-data") throw Error("multipart: request Content-Type isn't multipart/form-data");
    const std::string* b = v.param("boundary");
    if (!b || b->empty()) throw Error("multipart: no boundary in Content-Type");
    if (b->size() > kMaxBoundary) throw Error("multipart: boundary longer than 200 bytes");
    return *b;
}

// With boundary "b", "--b" followed by CR or by "--" gives +1, "--bx" and "--b-x" give -1, and
// "--b" or "--b-" at the end of the buffer gives 0, because the next byte decides.
int MultipartParser::delimiterEndsAt(size_t end) const {
    // As other readers do, the boundary text followed by anything but a
    // line end, padding or "--" is data that happens to look like it.
    if (end >= buf_.size()) return 0;
    const char c = buf_[end];
    if (isBlank(c) || c == '\r' || c == '\n') return +1;
    if (c == '-') {
        if (end + 1 >= buf_.size()) return 0;
        return buf_[end + 1] == '-' ? +1 : -1;
    }
    return -1;
}

MultipartParser::Scan MultipartParser::scan() const {
    size_t from = 0;
    for (;;) {
        const size_t i = buf_.find(delimiter_, from);
        if (i == std::string::npos) break;
        const int m = delimiterEndsAt(i + delimiter_.size());
        if (m > 0) return {true, i};
        // Undecided: the bytes before i can be released, while the possible delimiter stays
        // buffered and is tested again with the next piece.
        if (m == 0) return {false, i};
        from = i + 1;
    }
    // The tail may be the start of a delimiter cut by the piece's end: keep
    // the longest one that is a prefix of it.
    size_t keep = std::min(buf_.size(), delimiter_.size() - 1);
    for (; keep > 0; --keep)
        if (std::string_view(buf_).substr(buf_.size() - keep) == std::string_view(delimiter_).substr(0, keep)) break;
    return {false, buf_.size() - keep};
}

void MultipartParser::parseHeaders(std::string_view block, PartHead& head) const {
    // Folded lines are joined first and the fields are interpreted afterwards, so a parameter on a
    // continuation line is seen as part of its header.
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find("\r\n", start);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        // A blank-led line with no field before it has nothing to continue and must pass the colon
        // check below.
        if (isBlank(line.front()) && !fields.empty()) {  // a folded continuation
            fields.back().second += ' ';
            fields.back().second += trimmed(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) throw Error("multipart: malformed part header");
        fields.emplace_back(toLower(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    for (const auto& [k, v] : fields) {
        if (k == "content-type" && head.contentType.empty()) {
            head.contentType = v;
        } else if (k == "content-disposition") {
            const HeaderValue d = parseHeaderValue(v);
            if (d.type != "form-data") continue;
            if (const std::string* n = d.param("name")) head.name = *n;
            if (const std::string* f = d.param("filename")) {
                head.filename = *f;
                head.hasFilename = true;
            }
            std::string ext;
            // Comes after the plain filename so that the extended form replaces it; if it cannot
            // be decoded, the plain one stays.
            if (const std::string* f = d.param("filename*"); f && decodeExtended(*f, ext)) {
                head.filename = std::move(ext);
                head.hasFilename = true;
            }
        }
    }
}

void MultipartParser::run() {
    for (;;) {
        switch (state_) {
        case State::Preamble:
        case State::Data: {
            // Both states look for the next delimiter; they differ in that preamble bytes are
            // dropped without an event.
            const Scan s = scan();
            const size_t dataEnd = s.at;
            // The view points into buf_, which is erased right after, so a receiver must copy what
            // it wants to keep. The size test keeps empty pieces from being reported.
            if (state_ == State::Data && dataEnd > 0) events_.partData(std::string_view(buf_).substr(0, dataEnd));
            if (!s.found) {
                buf_.erase(0, dataEnd);
                return;
            }
            if (state_ == State::Data) events_.partEnd();
            buf_.erase(0, dataEnd + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            if (buf_.size() >= 2 && buf_[0] == '-' && buf_[1] == '-') {
                state_ = State::Done;
                buf_.clear();
                return;
            }
            size_t i = 0;
            while (i < buf_.size() && isBlank(buf_[i])) ++i;
            // Without this bound, a sender of endless blanks would make the buffer grow while the
            // line end is awaited.
            if (i > kMaxPadding) throw Error("multipart: malformed boundary line");
            if (i < buf_.size() && buf_[i] == '\n') {
                buf_.erase(0, i + 1);
            } else if (i + 1 < buf_.size() && buf_[i] == '\r' && buf_[i + 1] == '\n') {
                buf_.erase(0, i + 2);
            } else if (i == buf_.size() || (i + 1 == buf_.size() && buf_[i] == '\r') ||
                       (buf_.size() == 1 && buf_[0] == '-')) {
                return;  // the line end is still to come
            } else {
                throw Error("multipart: malformed boundary line");
            }
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            size_t end;
            size_t skip;
            // A part without headers starts with its blank line. Searching for the double line
            // break here would run on into the data and take it for headers.
            if (buf_.compare(0, 2, "\r\n") == 0) {
                end = 0;
                skip = 2;
            } else {
                end = buf_.find("\r\n\r\n");
                if (end == std::string::npos || end > kMaxHeaderBytes) {
                    // The 4 is the terminating "\r\n\r\n". A block of 16384 bytes passes; one of
                    // 16385 needs at least 16389 bytes in the buffer, more than the 16388 allowed,
                    // and throws.
                    if (buf_.size() > kMaxHeaderBytes + 4) throw Error("multipart: part headers too long");
                    return;
                }
                skip = end + 4;
            }
            PartHead head;
            // Must precede the erase, as the block is a view into buf_; head holds its own strings
            // afterwards.
            parseHeaders(std::string_view(buf_).substr(0, end), head);
            buf_.erase(0, skip);
            state_ = State::Data;
            events_.partBegin(head);
            break;
        }
        case State::Done:
            buf_.clear();  // the epilogue means nothing
            return;
        case State::Failed:
            throw Error("multipart: reader used after an error");
        }
    }
}

void MultipartParser::write(std::string_view data) {
    if (state_ == State::Failed) throw Error("multipart: reader used after an error");
    if (state_ == State::Done) return;
    buf_.append(data);
    try {
        run();
    } catch (...) {
        // The buffer may be half processed at this point, so a later write is refused instead of
        // resuming from it.
        state_ = State::Failed;
        throw;
    }
}

void MultipartParser::finish() {
    if (state_ == State::Failed) throw Error("multipart: reader used after an error");
    if (state_ != State::Done) {
        // Ending early is final as well: a further write or finish reports use after an error.
        state_ = State::Failed;
        throw Error("multipart: unexpected end of body");
    }
}

} // namespace velmo::web
