#include "web/json_body.h"

#include "core/error.h"

namespace velmo::web {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of text ends: brackets are matched outside strings,
// a scalar runs to the next space or punctuation. A value that never closes
// ends with the text, and the parser then reports it.
size_t firstValueEnd(std::string_view text, size_t start) {
    if (start >= text.size()) return start;
    const char first = text[start];
    if (first == '{' || first == '[') {
        int depth = 0;
        bool inString = false;
        for (size_t i = start; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    if (first == '"') {
        for (size_t i = start + 1; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return text.size();
    }
    size_t i = start;
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '{' && text[i] != '[' &&
           text[i] != '}' && text[i] != ']' && text[i] != '"')
        ++i;
    return i;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.isObject()) return nullptr;
    const json::Value* found = nullptr;
    for (const auto& [k, v] : object.asObject())
        if (sameIgnoringCase(k, name)) found = &v;
    return found;
}

} // namespace

json::Value parseBodyObject(std::string_view body) {
    size_t start = 0;
    while (start < body.size() && isSpace(body[start])) ++start;
    if (start == body.size()) throw Error("json: empty body");
    json::Value v = json::parse(body.substr(start, firstValueEnd(body, start) - start));
    if (v.isNull()) return json::Value::object();
    if (!v.isObject()) throw Error("json: body is not an object");
    return v;
}

int64_t intMember(const json::Value& object, std::string_view name) {
    const json::Value* v = member(object, name);
    if (!v || v->isNull()) return 0;
    if (!v->isInt()) throw Error("json: member \"" + std::string(name) + "\" is not an integer");
    return v->asInt();
}

std::string stringMember(const json::Value& object, std::string_view name) {
    const json::Value* v = member(object, name);
    if (!v || v->isNull()) return {};
    if (!v->isString()) throw Error("json: member \"" + std::string(name) + "\" is not a string");
    return v->asString();
}

} // namespace velmo::web
