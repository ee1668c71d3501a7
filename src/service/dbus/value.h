#pragma once
// One D-Bus value of the types the daemon's objects use: s, o, b, y, n, q, i,
// u, x, t, d, as, ad, a{sv} and v. That is enough for the control interface,
// the MPRIS property tables (Metadata is a{sv} holding o, x, s and as) and
// their signals, and it keeps the message code in one place: every string
// that leaves the process passes through appendValue, which repairs it to
// valid UTF-8 (sd-bus refuses the whole message otherwise).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sd_bus_message;

namespace velmo::dbus {

struct ObjectPath {
    std::string value;
    friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};

class Value;
// a{sv}: entries keep their order; each value travels in a variant.
using Dict = std::vector<std::pair<std::string, Value>>;

class Value {
public:
    Value() = default;  // empty: no type, cannot be sent
    Value(std::string s);
    Value(const char* s);
    Value(ObjectPath p);
    Value(bool b);
    Value(uint8_t v);
    Value(int16_t v);
    Value(uint16_t v);
    Value(int32_t v);
    Value(uint32_t v);
    Value(int64_t v);
    Value(uint64_t v);
    Value(double v);
    Value(std::vector<std::string> v);
    Value(std::vector<double> v);
    Value(Dict d);
    // A variant ("v") holding inner.
    static Value variant(Value inner);

    bool empty() const { return v_.index() == 0; }
    // D-Bus signature of this one value ("s", "a{sv}", "v"); "" when empty.
    std::string signature() const;

    // Typed access; a value of another type throws velmo::Error naming both.
    const std::string& str() const;
    const std::string& path() const;
    bool boolean() const;
    uint8_t u8() const;
    int16_t i16() const;
    uint16_t u16() const;
    int32_t i32() const;
    uint32_t u32() const;
    int64_t i64() const;
    uint64_t u64() const;
    double dbl() const;
    const std::vector<std::string>& strs() const;
    const std::vector<double>& dbls() const;
    const Dict& dict() const;
    const Value& inner() const;  // of a variant
    // The entry of a dict with this key, or nullptr.
    const Value* find(const std::string& key) const;

    // Readable form for test failures and logs: s "x", a{sv} {"k": x 5}.
    std::string debugText() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    template <class T>
    const T& as(char want) const;

    std::variant<std::monostate, std::string, ObjectPath, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, double, std::vector<std::string>, std::vector<double>,
                 std::shared_ptr<const Dict>, std::shared_ptr<const Value>>
        v_;
};

// Signature of a list of values, in order.
std::string signatureOf(const std::vector<Value>& values);

// True for the one complete types Value can carry.
bool isSupportedType(const std::string& signature);

// Appends to a message being built. Strings are repaired to valid UTF-8 here
// and nowhere else. Throws velmo::Error naming the argument and the cause.
void appendValue(sd_bus_message* m, const Value& v);
void appendValues(sd_bus_message* m, const std::vector<Value>& values);

// Reads the next complete value, or every remaining one. Throws velmo::Error
// for a type outside the supported set or a malformed message.
Value readValue(sd_bus_message* m);
std::vector<Value> readValues(sd_bus_message* m);

// An ObjectManager's GetManagedObjects reply (a{oa{sa{sv}}}) as each object's
// path and the names of its interfaces, in the reply's order. The
// properties are skipped unread, so they may be of any type. Throws
// velmo::Error for another signature or a malformed message.
std::map<std::string, std::vector<std::string>> readObjectInterfaces(sd_bus_message* m);

} // namespace velmo::dbus
