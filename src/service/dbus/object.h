#pragma once
// Exports one object described by a member table on a Bus, through a raw
// sd-bus object callback rather than sd-bus vtables: the introspection data
// lists exactly the table, in the table's order (methods without an
// implementation included; a call to one gets UnknownMethod), and only the
// interfaces the table names.
//
// Method calls are checked against the declared signature on the dispatch
// thread (InvalidArgs otherwise) and run on the connection's bounded call
// pool. Introspect and property reads are answered on the dispatch thread:
// they only copy a string or a stored value.
//
// Properties live in the object's table. Callers can read them through
// org.freedesktop.DBus.Properties (Get, GetAll); Set is refused with
// PropertyReadOnly. The owner changes them with setProperty, which emits
// PropertiesChanged for the properties declared as signalled.
#include "service/dbus/bus.h"
#include "service/dbus/value.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

struct sd_bus_message;
struct sd_bus_slot;

namespace velmo::dbus {

inline constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct ArgDef {
    std::string name;
    std::string type;  // one complete type Value supports
};
struct MethodDef {
    std::string name;
    std::vector<ArgDef> in;
    std::vector<ArgDef> out;
};
struct SignalDef {
    std::string name;
    std::vector<ArgDef> args;
};
// How a change of the property is announced with PropertiesChanged.
enum class Change {
    Signal,      // with its new value
    Invalidate,  // by name only
    Quiet,       // not at all
};
struct PropertyDef {
    std::string name;
    std::string type;
    Value initial;
    Change change = Change::Signal;
};
struct InterfaceDef {
    std::string name;
    std::vector<MethodDef> methods;
    std::vector<SignalDef> signals;
    std::vector<PropertyDef> properties;
    // Whether the introspection data lists the properties (always readable).
    bool listProperties = true;
};
// The interfaces in the order the introspection data shows them. The
// standard ones appear where the table puts them; Introspectable is added at
// the end when the table does not name it.
struct ObjectDef {
    std::string path;
    std::vector<InterfaceDef> interfaces;
};

InterfaceDef introspectableInterface();
InterfaceDef propertiesInterface();

// The standard introspection document of a table.
std::string introspectionXML(const ObjectDef& def);

// In-arguments of a call, already checked against the declared signature.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<Value> values) : values_(std::move(values)) {}

    size_t size() const { return values_.size(); }
    const Value& raw(size_t i) const;
    const Value& operator[](size_t i) const { return raw(i); }
    const std::vector<Value>& all() const { return values_; }

    const std::string& str(size_t i) const { return raw(i).str(); }
    const std::string& path(size_t i) const { return raw(i).path(); }
    bool boolean(size_t i) const { return raw(i).boolean(); }
    uint8_t u8(size_t i) const { return raw(i).u8(); }
    int16_t i16(size_t i) const { return raw(i).i16(); }
    uint16_t u16(size_t i) const { return raw(i).u16(); }
    int32_t i32(size_t i) const { return raw(i).i32(); }
    uint32_t u32(size_t i) const { return raw(i).u32(); }
    int64_t i64(size_t i) const { return raw(i).i64(); }
    uint64_t u64(size_t i) const { return raw(i).u64(); }
    double dbl(size_t i) const { return raw(i).dbl(); }

private:
    std::vector<Value> values_;
};

// What a method answers: its out-arguments, and optionally work to do once
// the reply has been written to the socket (Shutdown ends the process there).
struct Reply {
    std::vector<Value> out;
    std::function<void()> afterSent = {};
};

// A method implementation. Runs on a call worker. Any std::exception it
// throws becomes the error reply "org.freedesktop.DBus.Error.Failed" with the
// exception's message.
using MethodFn = std::function<Reply(const Args&)>;

// The usual exception for a refused call; any std::exception does the same.
class MethodError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Object {
public:
    // Checks the table (unsupported types, duplicates, property values that do
    // not match their type throw velmo::Error). Nothing is exported yet.
    Object(Bus& bus, ObjectDef def);
    // Withdraws the object and waits for its calls that are still running.
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& path() const { return def_.path; }
    const std::string& introspection() const { return xml_; }

    // Adds the implementation of a declared method. Throws velmo::Error for a
    // method the table does not declare, a standard interface's method, or
    // once the object is published (the table is fixed from then on).
    void implement(const std::string& iface, const std::string& method, MethodFn fn);
    // Like implement, for a handler answered on the dispatch thread itself:
    // only for constant answers that neither wait nor lock (IsReady), so a
    // flood of them costs no hand-over to a worker.
    void implementInline(const std::string& iface, const std::string& method, MethodFn fn);

    // Exports the object on its bus. Calls are answered from the moment the
    // bus dispatches. Throws velmo::Error when sd-bus refuses the path.
    void publish();
    bool published() const;

    // Sends a declared signal from this object; arguments must match its
    // declaration (otherwise logged as a failed signal and dropped).
    bool emitSignal(const std::string& iface, const std::string& member, const std::vector<Value>& args);

    // The current value of a declared property (throws velmo::Error if none).
    Value property(const std::string& iface, const std::string& name) const;
    // Stores new values and announces those that changed, per their Change,
    // in one PropertiesChanged. A value of the wrong type, or an undeclared
    // property, throws velmo::Error and stores nothing.
    void setProperty(const std::string& iface, const std::string& name, Value v);
    void setProperties(const std::string& iface, const Dict& values);
    // The standard signal, for owners that announce changes themselves.
    bool emitPropertiesChanged(const std::string& iface, const Dict& changed,
                               const std::vector<std::string>& invalidated);

private:
    struct Prop {
        const PropertyDef* def;
        Value value;
    };
    struct Iface {
        const InterfaceDef* def;
        std::map<std::string, const MethodDef*> methods;
        std::map<std::string, MethodFn> impl;
        std::set<std::string> inlineImpl;
        std::map<std::string, Prop> props;  // under propMu_
    };
    struct Call;
    friend struct ObjectAccess;
    void dispatch(Call& c);
    void answerProperties(Call& c, const std::string& member);
    void run(Call& c, const MethodDef& def, MethodFn fn, Args args);
    Iface* findIface(const std::string& name);
    const Iface* findIface(const std::string& name) const;
    static void checkType(const std::string& what, const std::string& type);

    Bus& bus_;
    ObjectDef def_;
    std::string xml_;
    std::map<std::string, Iface> ifaces_;
    bool hasProperties_ = false;
    sd_bus_slot* slot_ = nullptr;  // under bus mu
    std::atomic<bool> published_{false};

    mutable std::mutex propMu_;
    // Held while storing and announcing, so announcements keep the order of
    // the stores. Never taken with the bus lock held.
    std::mutex announceMu_;

    std::mutex runMu_;
    std::condition_variable runCv_;
    size_t running_ = 0;
};

} // namespace velmo::dbus
