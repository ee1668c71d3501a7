#pragma once
// A small ordered JSON value: objects keep the key order they were built
// with, because every wire format of the daemon fixes its key order.
// Numbers keep whether they were written as integers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
public:
    enum class Type { Null, Bool, Int, Real, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(int64_t i) : v_(i) {}
    Value(uint32_t i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isNumber() const { return type() == Type::Int || type() == Type::Real; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const { return std::get<int64_t>(v_); }
    double asDouble() const { return isInt() ? static_cast<double>(asInt()) : std::get<double>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const Array& asArray() const { return *std::get<std::shared_ptr<Array>>(v_); }
    Array& asArray() { return mutableShared<Array>(); }
    const Object& asObject() const { return *std::get<std::shared_ptr<Object>>(v_); }
    Object& asObject() { return mutableShared<Object>(); }

    // Object building: appends (keeps order); returns *this for chaining.
    Value& set(std::string key, Value v);
    Value& push(Value v);
    // First member with exactly this key, or nullptr.
    const Value* find(std::string_view key) const;

private:
    template <class T>
    T& mutableShared() {
        auto& p = std::get<std::shared_ptr<T>>(v_);
        if (p.use_count() > 1) p = std::make_shared<T>(*p);  // copy on write
        return *p;
    }
    std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        v_;
};

struct WriteOptions {
    int indent = 0;          // spaces per level; 0 = compact
    bool htmlSafe = false;   // write < > & as \u003c \u003e \u0026
};

std::string write(const Value& v, WriteOptions opt = {});
// Shortest round-trip form of a real (-14, 0.9, 1e+21, 1e-07).
std::string formatReal(double d);
// The JSON string literal of s, quotes included.
std::string quoteString(std::string_view s, bool htmlSafe = false);

// Throws velmo::Error with the parser's message on malformed input.
Value parse(std::string_view text);
// Like parse, but reads only the first value and ignores what follows it.
Value parseFirst(std::string_view text);

} // namespace velmo::json
