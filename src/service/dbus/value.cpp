/*
 * Converts between Value and sd-bus messages in both directions and gives typed access to what a
 * Value holds. The variant index picks the signature from kSignatures, and appendValue switches on
 * that signature to write; readValue goes the other way, peeking at the next type in the message
 * to choose what to build. Both recurse for variants and dict entries. sd-bus result codes become
 * Error through check, and the append side adds the dict key and argument position as the
 * exception passes outward. A new type needs an entry in the storage, the signature table, both
 * switches and debugText.
 */
#include "service/dbus/value.h"

#include "core/error.h"
#include "core/text.h"

#include <cstring>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

namespace velmo::dbus {

namespace {

// Signatures by variant index; the order matches Value's storage.
constexpr const char* kSignatures[] = {"",  "s", "o", "b", "y", "n", "q",   "i",     "u",
                                       "x", "t", "d", "as", "ad", "a{sv}", "v"};

// Accepts either sign, because sd-bus reports failures as negated errno values.
std::string errText(int r) { return std::strerror(r < 0 ? -r : r); }

// Only negative codes throw. sd-bus also returns 0 for "nothing left here", so callers that care
// about that case test r themselves.
void check(int r, const char* what) {
    if (r < 0) throw Error(std::string(what) + ": " + errText(r));
}

} // namespace

Value::Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
// A null pointer becomes an empty string of type s, not an empty Value. Without this overload a
// string literal would convert to bool, since a pointer-to-bool conversion beats a user-defined
// one.
Value::Value(const char* s) : v_(std::in_place_type<std::string>, s ? s : "") {}
Value::Value(ObjectPath p) : v_(std::in_place_type<ObjectPath>, std::move(p)) {}
Value::Value(bool b) : v_(std::in_place_type<bool>, b) {}
Value::Value(uint8_t v) : v_(std::in_place_type<uint8_t>, v) {}
Value::Value(int16_t v) : v_(std::in_place_type<int16_t>, v) {}
Value::Value(uint16_t v) : v_(std::in_place_type<uint16_t>, v) {}
Value::Value(int32_t v) : v_(std::in_place_type<int32_t>, v) {}
Value::Value(uint32_t v) : v_(std::in_place_type<uint32_t>, v) {}
Value::Value(int64_t v) : v_(std::in_place_type<int64_t>, v) {}
Value::Value(uint64_t v) : v_(std::in_place_type<uint64_t>, v) {}
Value::Value(double v) : v_(std::in_place_type<double>, v) {}
Value::Value(std::vector<std::string> v) : v_(std::in_place_type<std::vector<std::string>>, std::move(v)) {}
Value::Value(std::vector<double> v) : v_(std::in_place_type<std::vector<double>>, std::move(v)) {}
// The dict sits behind a shared pointer because Value cannot contain itself by value. Copies of
// the Value share one Dict, which is safe to share as it is const.
Value::Value(Dict d)
    : v_(std::in_place_type<std::shared_ptr<const Dict>>, std::make_shared<const Dict>(std::move(d))) {}

// An empty inner is accepted here and only rejected when appendValue tries to send it.
Value Value::variant(Value inner) {
    Value v;
    v.v_.emplace<std::shared_ptr<const Value>>(std::make_shared<const Value>(std::move(inner)));
    return v;
}

std::string Value::signature() const { return kSignatures[v_.index()]; }

template <class T>
const T& Value::as(char want) const {
    // The type is matched exactly with no numeric conversion: an int32 holding 5 throws from
    // i64(). The want letter is used only in the message.
    if (auto* p = std::get_if<T>(&v_)) return *p;
    throw Error(fmt::format("dbus value is {}, not {}", empty() ? "empty" : signature(), want));
}

const std::string& Value::str() const { return as<std::string>('s'); }
const std::string& Value::path() const { return as<ObjectPath>('o').value; }
bool Value::boolean() const { return as<bool>('b'); }
uint8_t Value::u8() const { return as<uint8_t>('y'); }
int16_t Value::i16() const { return as<int16_t>('n'); }
uint16_t Value::u16() const { return as<uint16_t>('q'); }
int32_t Value::i32() const { return as<int32_t>('i'); }
uint32_t Value::u32() const { return as<uint32_t>('u'); }
int64_t Value::i64() const { return as<int64_t>('x'); }
uint64_t Value::u64() const { return as<uint64_t>('t'); }
double Value::dbl() const { return as<double>('d'); }

// Written out, like dbls() and dict(), because as() takes a single character for the expected type
// and these signatures are longer.
const std::vector<std::string>& Value::strs() const {
    if (auto* p = std::get_if<std::vector<std::string>>(&v_)) return *p;
    throw Error(fmt::format("dbus value is {}, not as", empty() ? "empty" : signature()));
}

const std::vector<double>& Value::dbls() const {
    if (auto* p = std::get_if<std::vector<double>>(&v_)) return *p;
    throw Error(fmt::format("dbus value is {}, not ad", empty() ? "empty" : signature()));
}

const Dict& Value::dict() const {
    if (auto* p = std::get_if<std::shared_ptr<const Dict>>(&v_)) return **p;
    throw Error(fmt::format("dbus value is {}, not a{{sv}}", empty() ? "empty" : signature()));
}

// The reference points into the shared inner value, so it must not outlive the last Value that
// shares it.
const Value& Value::inner() const { return *as<std::shared_ptr<const Value>>('v'); }

// Linear search, so the first entry wins if a key occurs twice. A Value that is not a dict throws
// from dict() instead of giving nullptr. The pointer refers into the dict's own storage.
const Value* Value::find(const std::string& key) const {
    for (const auto& [k, v] : dict())
        if (k == key) return &v;
    return nullptr;
}

// Dicts and variants are compared by content, since comparing the shared pointers would only test
// whether both are the same object. Types must match, so int32 5 differs from int64 5, and dicts
// with the same entries in another order are unequal.
bool operator==(const Value& a, const Value& b) {
    if (a.v_.index() != b.v_.index()) return false;
    if (auto* d = std::get_if<std::shared_ptr<const Dict>>(&a.v_))
        return **d == *std::get<std::shared_ptr<const Dict>>(b.v_);
    if (auto* v = std::get_if<std::shared_ptr<const Value>>(&a.v_))
        return **v == *std::get<std::shared_ptr<const Value>>(b.v_);
    return a.v_ == b.v_;
}

std::string Value::debugText() const {
    return std::visit(
        [this](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "(empty)";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "s " + quote(x);
            } else if constexpr (std::is_same_v<T, ObjectPath>) {
                return "o " + quote(x.value);
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "b true" : "b false";
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                std::string s = "as [";
                for (size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + quote(x[i]);
                return s + "]";
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                std::string s = "ad [";
                for (size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + fmt::format("{}", x[i]);
                return s + "]";
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const Dict>>) {
                std::string s = "a{sv} {";
                for (size_t i = 0; i < x->size(); ++i)
                    s += (i ? ", " : "") + quote((*x)[i].first) + ": " + (*x)[i].second.debugText();
                return s + "}";
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const Value>>) {
                return "v <" + x->debugText() + ">";
            } else {
                // Only the numeric types get here. Unary plus promotes the narrow ones to int, so
                // a byte of 65 prints as "y 65".
                return signature() + " " + fmt::format("{}", +x);
            }
        },
        v_);
}

// An empty Value adds nothing, so the result can describe fewer values than the list holds: s,
// empty, i gives "si".
std::string signatureOf(const std::vector<Value>& values) {
    std::string s;
    for (const auto& v : values) s += v.signature();
    return s;
}

bool isSupportedType(const std::string& signature) {
    // The *s test skips the table's first entry, which belongs to the empty Value, so an empty
    // signature is not supported. Whole entries are compared: "as" passes, while "ss" and "ai" do
    // not.
    for (const char* s : kSignatures)
        if (*s && signature == s) return true;
    return false;
}

namespace {

void appendString(sd_bus_message* m, const std::string& s) {
    // The repaired copy needs to live only until the append returns, because sd-bus copies the
    // text into the message.
    const std::string text = repairUTF8(s);
    check(sd_bus_message_append_basic(m, 's', text.c_str()), "string");
}

} // namespace

// Single-letter types are handled in the switch; signatures starting with 'a' fall through to the
// comparisons below it. A throw can leave the message half built with containers open, so the
// caller must drop it and not go on appending.
void appendValue(sd_bus_message* m, const Value& v) {
    const std::string sig = v.signature();
    if (sig.empty()) throw Error("empty value");
    const char t = sig[0];
    switch (t) {
    case 's': appendString(m, v.str()); return;
    case 'o': check(sd_bus_message_append_basic(m, 'o', v.path().c_str()), "object path"); return;
    case 'b': {
        // sd-bus reads a boolean through a pointer to int, so the address of a C++ bool would make
        // it read past the object.
        int b = v.boolean() ? 1 : 0;
        check(sd_bus_message_append_basic(m, 'b', &b), "boolean");
        return;
    }
    case 'y': { uint8_t x = v.u8(); check(sd_bus_message_append_basic(m, t, &x), "byte"); return; }
    case 'n': { int16_t x = v.i16(); check(sd_bus_message_append_basic(m, t, &x), "int16"); return; }
    case 'q': { uint16_t x = v.u16(); check(sd_bus_message_append_basic(m, t, &x), "uint16"); return; }
    case 'i': { int32_t x = v.i32(); check(sd_bus_message_append_basic(m, t, &x), "int32"); return; }
    case 'u': { uint32_t x = v.u32(); check(sd_bus_message_append_basic(m, t, &x), "uint32"); return; }
    case 'x': { int64_t x = v.i64(); check(sd_bus_message_append_basic(m, t, &x), "int64"); return; }
    case 't': { uint64_t x = v.u64(); check(sd_bus_message_append_basic(m, t, &x), "uint64"); return; }
    case 'd': { double x = v.dbl(); check(sd_bus_message_append_basic(m, t, &x), "double"); return; }
    case 'v': {
        const Value& in = v.inner();
        // The content's signature has to be known before the container is opened, which is why an
        // empty inner value is refused first.
        const std::string inSig = in.signature();
        if (inSig.empty()) throw Error("variant: empty value");
        check(sd_bus_message_open_container(m, 'v', inSig.c_str()), "variant");
        appendValue(m, in);
        check(sd_bus_message_close_container(m), "variant");
        return;
    }
    default: break;
    }
    if (sig == "as") {
        check(sd_bus_message_open_container(m, 'a', "s"), "string array");
        // An empty list just opens and closes the container, which sends a valid empty array.
        for (const auto& s : v.strs()) appendString(m, s);
        check(sd_bus_message_close_container(m), "string array");
    } else if (sig == "ad") {
        const auto& d = v.dbls();
        // The length is in bytes, not elements: three doubles are passed as 24.
        check(sd_bus_message_append_array(m, 'd', d.data(), d.size() * sizeof(double)), "double array");
    } else {  // a{sv}
        // Reached for a{sv} only because no other signature in the table is left; another array
        // type would need its own branch before this one.
        check(sd_bus_message_open_container(m, 'a', "{sv}"), "dict");
        for (const auto& [key, val] : v.dict()) {
            // The entry's variant wrapper is written here, so callers store plain values. A value
            // that is itself a variant goes out as a variant inside a variant.
            const std::string valSig = val.signature();
            if (valSig.empty()) throw Error("dict entry " + quote(key) + ": empty value");
            try {
                check(sd_bus_message_open_container(m, 'e', "sv"), "dict entry");
                appendString(m, key);
                check(sd_bus_message_open_container(m, 'v', valSig.c_str()), "variant");
                appendValue(m, val);
                check(sd_bus_message_close_container(m), "variant");
                check(sd_bus_message_close_container(m), "dict entry");
            } catch (const Error& e) {
                // Each nesting level puts its key in front, so a failure two dicts deep reads:
                // dict entry "a": dict entry "b": cause.
                throw Error("dict entry " + quote(key) + ": " + e.what());
            }
        }
        check(sd_bus_message_close_container(m), "dict");
    }
}

// Positions in the error text count from zero: a bad second value that is a dict gives "argument 1
// (a{sv}): ...".
void appendValues(sd_bus_message* m, const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        try {
            appendValue(m, values[i]);
        } catch (const Error& e) {
            throw Error(fmt::format("argument {} ({}): {}", i, values[i].signature(), e.what()));
        }
    }
}

namespace {

// T must have exactly the size sd-bus writes for the type letter, since read_basic stores through
// an untyped pointer. T also selects the Value constructor and with it the type of the result.
template <class T>
Value readBasic(sd_bus_message* m, char type) {
    T x {};
    int r = sd_bus_message_read_basic(m, type, &x);
    if (r == 0) throw Error("message ends early");
    check(r, "read");
    return Value(x);
}

} // namespace

Value readValue(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking consumes nothing. For a container, contents receives the signature inside it, which
    // the cases below need for entering it.
    int r = sd_bus_message_peek_type(m, &type, &contents);
    check(r, "read");
    if (r == 0) throw Error("message ends early");
    switch (type) {
    case 's': {
        const char* s = nullptr;
        // The pointer refers to memory owned by the message; building a std::string lets the Value
        // outlive it.
        check(sd_bus_message_read_basic(m, 's', &s), "read string");
        return Value(std::string(s ? s : ""));
    }
    case 'o': {
        const char* s = nullptr;
        check(sd_bus_message_read_basic(m, 'o', &s), "read object path");
        return Value(ObjectPath{s ? s : ""});
    }
    case 'b': {
        int b = 0;
        check(sd_bus_message_read_basic(m, 'b', &b), "read boolean");
        return Value(b != 0);
    }
    case 'y': return readBasic<uint8_t>(m, type);
    case 'n': return readBasic<int16_t>(m, type);
    case 'q': return readBasic<uint16_t>(m, type);
    case 'i': return readBasic<int32_t>(m, type);
    case 'u': return readBasic<uint32_t>(m, type);
    case 'x': return readBasic<int64_t>(m, type);
    case 't': return readBasic<uint64_t>(m, type);
    case 'd': return readBasic<double>(m, type);
    case 'v': {
        check(sd_bus_message_enter_container(m, 'v', contents), "read variant");
        Value in = readValue(m);
        // sd-bus refuses to leave a container that still has unread data, so the recursive read
        // must have consumed the whole content.
        check(sd_bus_message_exit_container(m), "read variant");
        return Value::variant(std::move(in));
    }
    case 'a': {
        const std::string c = contents ? contents : "";
        if (c == "s") {
            std::vector<std::string> out;
            check(sd_bus_message_enter_container(m, 'a', "s"), "read string array");
            const char* s = nullptr;
            while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) out.emplace_back(s ? s : "");
            // The loop stops on 0 at the end of the array and on a negative code for an error;
            // this check tells them apart.
            check(r, "read string array");
            check(sd_bus_message_exit_container(m), "read string array");
            return Value(std::move(out));
        }
        if (c == "d") {
            const void* p = nullptr;
            size_t n = 0;
            check(sd_bus_message_read_array(m, 'd', &p, &n), "read double array");
            // n counts bytes, so 24 gives three elements. The copy is skipped for an empty array,
            // where p may be null.
            std::vector<double> out(n / sizeof(double));
            if (!out.empty()) std::memcpy(out.data(), p, out.size() * sizeof(double));
            return Value(std::move(out));
        }
        if (c == "{sv}") {
            Dict out;
            check(sd_bus_message_enter_container(m, 'a', "{sv}"), "read dict");
            while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                const char* k = nullptr;
                check(sd_bus_message_read_basic(m, 's', &k), "read dict key");
                std::string key = k ? k : "";
                // The entry's variant is implied by a{sv}: keep what it holds.
                Value v = readValue(m);
                // Entries are appended as they come, so order and repeated keys survive. Together
                // with the wrapping in appendValue this makes a round trip exact: "k" sent as x 5
                // is read back as x 5, not as v <x 5>.
                out.emplace_back(std::move(key), v.inner());
                check(sd_bus_message_exit_container(m), "read dict entry");
            }
            check(r, "read dict");
            check(sd_bus_message_exit_container(m), "read dict");
            return Value(std::move(out));
        }
        throw Error("unsupported type a" + c);
    }
    default: break;
    }
    // Container types also show their contents: a struct of two int32 is reported as "unsupported
    // type r (ii)".
    throw Error(std::string("unsupported type ") + type + (contents ? std::string(" (") + contents + ")" : ""));
}

std::vector<Value> readValues(sd_bus_message* m) {
    std::vector<Value> out;
    for (;;) {
        // With 0 as the second argument the test is for the end of the current container, so
        // inside an entered container this reads just that container's remaining values.
        int r = sd_bus_message_at_end(m, 0);
        check(r, "read");
        if (r > 0) return out;
        out.push_back(readValue(m));
    }
}

// The map sorts by path, while the names under each path stay in message order. r is reused by
// both loops, so each check(r) must come straight after its own loop.
std::map<std::string, std::vector<std::string>> readObjectInterfaces(sd_bus_message* m) {
    std::map<std::string, std::vector<std::string>> out;
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    check(r, "read managed objects");
    if (r == 0) throw Error("read managed objects: message ends early");
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        check(sd_bus_message_read_basic(m, 'o', &path), "read object path");
        // Indexing creates the entry at once, so an object without interfaces still appears with
        // an empty list, and a repeated path adds to the list it already has.
        auto& ifaces = out[path ? path : ""];
        check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "read interfaces");
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char* name = nullptr;
            check(sd_bus_message_read_basic(m, 's', &name), "read interface name");
            ifaces.emplace_back(name ? name : "");
            // The properties must be stepped over before the exit below can succeed. Skipping
            // avoids readValue, which would throw on a property type that Value cannot hold.
            check(sd_bus_message_skip(m, "a{sv}"), "skip properties");
            check(sd_bus_message_exit_container(m), "read interface");
        }
        check(r, "read interfaces");
        check(sd_bus_message_exit_container(m), "read interfaces");
        check(sd_bus_message_exit_container(m), "read object");
    }
    check(r, "read managed objects");
    check(sd_bus_message_exit_container(m), "read managed objects");
    return out;
}

} // namespace velmo::dbus
