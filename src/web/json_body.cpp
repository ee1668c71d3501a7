/*
 * Reads typed members out of a loosely written JSON body: parseBodyObject yields an object or
 * throws, and intMember and stringMember then search that object by name and check the kind of
 * what they find.
 */
#include "web/json_body.h"

#include "core/error.h"

namespace velmo::web {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // Equal lengths keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.isObject()) return nullptr;
    // The scan does not stop at a match, so {"ms":5,"MS":7} gives 7. The result points into object
    // and must not outlive it.
    const json::Value* found = nullptr;
    for (const auto& [k, v] : object.asObject())
        if (sameIgnoringCase(k, name)) found = &v;
    return found;
}

} // namespace

json::Value parseBodyObject(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) throw Error("json: empty body");
    json::Value v = json::parseFirst(body);
    // A null body thus reads as all defaults: a seek sent with it goes to 0.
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
