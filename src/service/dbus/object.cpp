/*
 * Answers D-Bus method calls for one object from a member table, stores its properties and sends
 * its signals. The constructor checks the table and indexes it by name, implement fills in
 * handlers, and publish hands sd-bus the callback and fixes the handlers. A call enters through
 * the callback into dispatch, which answers introspection, property access and inline handlers on
 * the spot and passes the rest to run, where a pool worker executes the handler and replies under
 * the bus lock. Locks nest with the bus lock outermost and propMu_ inside it, so code holding
 * propMu_ must not go on to take the bus lock. The answered flag in Call keeps the error path from
 * replying twice.
 */
#include "service/dbus/object.h"

#include "core/error.h"
#include "core/log.h"

#include <cstring>
#include <set>
#include <systemd/sd-bus.h>

namespace velmo::dbus {

namespace {

// Accepts either sign, since sd-bus returns errors as negative errno values: -22 and 22 give the
// same text.
std::string errText(int r) { return std::strerror(r < 0 ? -r : r); }

// Arguments typed "s" and "a{sv}" join to "sa{sv}", the form in which a message reports its
// signature; no arguments give an empty string.
std::string joinTypes(const std::vector<ArgDef>& args) {
    std::string s;
    for (const auto& a : args) s += a.type;
    return s;
}

} // namespace

InterfaceDef introspectableInterface() {
    return {kIntrospectable, {{"Introspect", {}, {{"out", "s"}}}}, {}, {}};
}

// The constructor does not add this interface on its own. A table without it still gets Get,
// GetAll and Set answered when it declares a property, but the introspection data then does not
// show them.
InterfaceDef propertiesInterface() {
    return {kProperties,
            {
                {"Get", {{"interface", "s"}, {"property", "s"}}, {{"value", "v"}}},
                {"GetAll", {{"interface", "s"}}, {{"props", "a{sv}"}}},
                {"Set", {{"interface", "s"}, {"property", "s"}, {"value", "v"}}, {}},
            },
            {{"PropertiesChanged",
              {{"interface", "s"}, {"changed_properties", "a{sv}"}, {"invalidated_properties", "as"}}}},
            {}};
}

// Walks the table in its stored order, so the document is the same for the same table. Only method
// arguments carry a direction; signal arguments always flow outwards.
std::string introspectionXML(const ObjectDef& def) {
    std::string x =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    for (const auto& i : def.interfaces) {
        x += "  <interface name=\"" + i.name + "\">\n";
        for (const auto& m : i.methods) {
            x += "    <method name=\"" + m.name + "\">\n";
            for (const auto& a : m.in)
                x += "      <arg name=\"" + a.name + "\" type=\"" + a.type + "\" direction=\"in\"/>\n";
            for (const auto& a : m.out)
                x += "      <arg name=\"" + a.name + "\" type=\"" + a.type + "\" direction=\"out\"/>\n";
            x += "    </method>\n";
        }
        for (const auto& s : i.signals) {
            x += "    <signal name=\"" + s.name + "\">\n";
            for (const auto& a : s.args) x += "      <arg name=\"" + a.name + "\" type=\"" + a.type + "\"/>\n";
            x += "    </signal>\n";
        }
        // Hides the properties from the document only; Get and GetAll do not look at this flag.
        if (i.listProperties) {
            for (const auto& p : i.properties) {
                x += "    <property name=\"" + p.name + "\" type=\"" + p.type + "\" access=\"read\"";
                // Announcing with the new value is what the D-Bus specification assumes by
                // default, so this case needs no annotation. Invalidate is written as
                // "invalidates" and Quiet as "false".
                if (p.change == Change::Signal) {
                    x += "/>\n";
                    continue;
                }
                x += ">\n      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"";
                x += p.change == Change::Invalidate ? "invalidates" : "false";
                x += "\"/>\n    </property>\n";
            }
        }
        x += "  </interface>\n";
    }
    x += "</node>";
    return x;
}

const Value& Args::raw(size_t i) const {
    // The typed getters of Args all pass through here, so a handler that asks for argument 2 of a
    // two-argument call throws, and its caller gets an error reply instead of a read past the end.
    if (i >= values_.size()) throw Error("no argument " + std::to_string(i));
    return values_[i];
}

// One incoming message while the dispatch thread looks at it.
struct Object::Call {
    // Borrowed: the dispatch thread's message belongs to sd-bus for the length of the callback,
    // and a worker's belongs to the reference taken in run.
    sd_bus_message* m;
    std::string iface;
    std::string member;
    bool answered = false;  // replied, or handed to a call worker

    // Must run with the bus lock held. Sets answered only once the reply is queued, so a throw on
    // the way leaves the error path free to send an error instead.
    void reply(const std::vector<Value>& out) {
        // A caller that set the no-reply flag gets nothing sent, yet the call counts as answered
        // so that no error follows either.
        if (!sd_bus_message_get_expect_reply(m)) {
            answered = true;
            return;
        }
        sd_bus_message* r = nullptr;
        int e = sd_bus_message_new_method_return(m, &r);
        if (e < 0) throw Error("reply: " + errText(e));
        try {
            appendValues(r, out);
        } catch (...) {
            // The half-built reply is ours until it is released, so a value that cannot be
            // appended must not leak it.
            sd_bus_message_unref(r);
            throw;
        }
        // With no bus given, the message goes out on the connection it was created for. sd-bus
        // takes its own reference when it queues, so ours is dropped whatever the result.
        e = sd_bus_send(nullptr, r, nullptr);
        sd_bus_message_unref(r);
        if (e < 0) throw Error("reply: " + errText(e));
        answered = true;
    }
};

namespace {

// The error reply; its message goes through the value appender like every
// other text that leaves the process.
void sendError(sd_bus_message* call, const char* name, const std::string& text) {
    if (!sd_bus_message_get_expect_reply(call)) return;
    // The message part stays null so that sd-bus creates the error without a body; the text is
    // then appended as its only argument.
    const sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, nullptr);
    sd_bus_message* r = nullptr;
    int rc = sd_bus_message_new_method_error(call, &r, &e);
    if (rc < 0) throw Error(std::string("error reply ") + name + ": " + errText(rc));
    try {
        appendValue(r, Value(text));
    } catch (...) {
        sd_bus_message_unref(r);
        throw;
    }
    rc = sd_bus_send(nullptr, r, nullptr);
    sd_bus_message_unref(r);
    if (rc < 0) throw Error(std::string("error reply ") + name + ": " + errText(rc));
}

} // namespace

// The C callback: nothing may escape into sd-bus.
struct ObjectAccess {
    // The userdata is the Object that publish registered. Returning 1 tells sd-bus the message is
    // dealt with, 0 lets it try other handlers.
    static int callback(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* o = static_cast<Object*>(userdata);
        Object::Call c{m, {}, {}};
        try {
            uint8_t type = 0;
            if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
            o->dispatch(c);
            return 1;
        } catch (const std::exception& e) {
            return fail(o, c, e.what());
        } catch (...) {
            return fail(o, c, "unknown failure");
        }
    }

    // Last stop for a failure during dispatch. Sets answered before sending, so an error reply
    // that itself fails is not attempted again, and swallows even a failing log call because an
    // exception leaving a noexcept function would end the process.
    static int fail(Object* o, Object::Call& c, const char* why) noexcept {
        try {
            logWarn("dbus: {}.{} on {}: {}", c.iface, c.member, o->path(), why);
            if (!c.answered) {
                c.answered = true;
                sendError(c.m, SD_BUS_ERROR_FAILED, why);
            }
        } catch (...) {
        }
        return 1;
    }
};

void Object::checkType(const std::string& what, const std::string& type) {
    if (!isSupportedType(type)) throw Error("dbus: " + what + ": unsupported type \"" + type + "\"");
}

// Indexes the table by name. The maps keep pointers into def_, so def_ must not change once the
// loop below has started; the class is not copyable, which keeps those pointers valid.
Object::Object(Bus& bus, ObjectDef def) : bus_(bus), def_(std::move(def)) {
    bool introspectable = false;
    for (const auto& i : def_.interfaces)
        if (i.name == kIntrospectable) introspectable = true;
    // Has to come before the indexing: growing the vector later could move its elements and leave
    // the stored pointers dangling.
    if (!introspectable) def_.interfaces.push_back(introspectableInterface());

    for (const auto& i : def_.interfaces) {
        // try_emplace leaves an existing entry alone and reports it, which is how a repeated
        // interface name is caught. Map nodes do not move, so the reference stays valid as more
        // interfaces are added.
        auto [it, fresh] = ifaces_.try_emplace(i.name);
        if (!fresh) throw Error("dbus: interface " + i.name + " listed twice on " + def_.path);
        Iface& f = it->second;
        f.def = &i;
        for (const auto& m : i.methods) {
            for (const auto& a : m.in) checkType(i.name + "." + m.name + " " + a.name, a.type);
            for (const auto& a : m.out) checkType(i.name + "." + m.name + " " + a.name, a.type);
            if (!f.methods.emplace(m.name, &m).second)
                throw Error("dbus: method " + i.name + "." + m.name + " listed twice");
        }
        for (const auto& s : i.signals)
            for (const auto& a : s.args) checkType(i.name + "." + s.name + " " + a.name, a.type);
        for (const auto& p : i.properties) {
            checkType(i.name + "." + p.name, p.type);
            // A property declared "u" whose initial value is a string is refused here, so GetAll
            // and Get can later send stored values without checking them again.
            if (p.initial.signature() != p.type)
                throw Error("dbus: property " + i.name + "." + p.name + " is " + p.type + ", its initial value " +
                            (p.initial.empty() ? std::string("is empty") : p.initial.signature()));
            // The current value is a separate copy; the initial one in the table stays as it was.
            if (!f.props.emplace(p.name, Prop{&p, p.initial}).second)
                throw Error("dbus: property " + i.name + "." + p.name + " listed twice");
            hasProperties_ = true;
        }
    }
    xml_ = introspectionXML(def_);
}

// Two steps in a fixed order. Dropping the slot under the bus lock stops new calls, since
// callbacks run with that lock held. The wait for workers then happens without it, because a
// worker needs the bus lock to send its reply and would otherwise never finish.
Object::~Object() {
    {
        std::lock_guard<std::recursive_mutex> g(bus_.mu());
        if (slot_) sd_bus_slot_unref(slot_);
        slot_ = nullptr;
    }
    std::unique_lock<std::mutex> lock(runMu_);
    runCv_.wait(lock, [&] { return running_ == 0; });
}

Object::Iface* Object::findIface(const std::string& name) {
    auto it = ifaces_.find(name);
    return it == ifaces_.end() ? nullptr : &it->second;
}

const Object::Iface* Object::findIface(const std::string& name) const {
    auto it = ifaces_.find(name);
    return it == ifaces_.end() ? nullptr : &it->second;
}

// Can be called again before publishing: the later handler replaces the earlier one, and a method
// that was inline goes back to the worker pool.
void Object::implement(const std::string& iface, const std::string& method, MethodFn fn) {
    if (!fn) throw Error("dbus: " + method + ": empty implementation");
    if (iface == kIntrospectable || iface == kProperties)
        throw Error("dbus: " + iface + " is answered by the object itself");
    std::lock_guard<std::recursive_mutex> g(bus_.mu());
    if (published_) throw Error("dbus: " + method + ": methods are fixed once " + def_.path + " is published");
    Iface* f = findIface(iface);
    if (!f) throw Error("dbus: no interface " + iface + " on " + def_.path);
    if (!f->methods.count(method)) throw Error("dbus: no method " + method + " in the interface " + iface);
    f->impl[method] = std::move(fn);
    f->inlineImpl.erase(method);
}

// The order matters: implement does the checking, so the interface is known to exist afterwards,
// and it clears the inline mark that is then set here.
void Object::implementInline(const std::string& iface, const std::string& method, MethodFn fn) {
    implement(iface, method, std::move(fn));
    std::lock_guard<std::recursive_mutex> g(bus_.mu());
    findIface(iface)->inlineImpl.insert(method);
}

// A second call does nothing. When sd-bus refuses, published_ stays false, so handlers can still
// be added and publishing can be tried again.
void Object::publish() {
    std::lock_guard<std::recursive_mutex> g(bus_.mu());
    if (published_) return;
    int r = sd_bus_add_object(bus_.raw(), &slot_, def_.path.c_str(), &ObjectAccess::callback, this);
    if (r < 0) throw Error("dbus: export " + def_.path + ": " + errText(r));
    published_ = true;
}

bool Object::published() const { return published_.load(); }

// On the dispatch thread, bus lock held.
void Object::dispatch(Call& c) {
    // Both may be null; they become empty strings, and an empty interface means the caller named
    // none.
    const char* ifc = sd_bus_message_get_interface(c.m);
    const char* mem = sd_bus_message_get_member(c.m);
    c.iface = ifc ? ifc : "";
    c.member = mem ? mem : "";
    if (c.iface.empty()) {
        // The interface is optional in a call: the first one declaring the
        // member answers it.
        for (const auto& i : def_.interfaces)
            for (const auto& m : i.methods)
                if (c.iface.empty() && m.name == c.member) c.iface = i.name;
        // Covers a table that has properties but does not list the Properties interface, which the
        // search above cannot find.
        if (c.iface.empty() && hasProperties_ &&
            (c.member == "Get" || c.member == "GetAll" || c.member == "Set"))
            c.iface = kProperties;
    }
    if (c.iface == kIntrospectable && c.member == "Introspect") {
        c.reply({Value(xml_)});
        return;
    }
    if (c.iface == kProperties && (hasProperties_ || findIface(kProperties))) {
        answerProperties(c, c.member);
        return;
    }
    Iface* f = findIface(c.iface);
    // A call that named no interface and matched nothing goes on to the unknown-method reply,
    // which shows the interface as "(none)".
    if (!f && !c.iface.empty()) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface " + c.iface + ".");
        return;
    }
    // Declared but not implemented (SetVolumeBoost) answers like undeclared.
    const MethodDef* declared = nullptr;
    MethodFn fn;
    if (f) {
        if (auto mit = f->methods.find(c.member); mit != f->methods.end()) declared = mit->second;
        if (auto fit = f->impl.find(c.member); fit != f->impl.end()) fn = fit->second;
    }
    if (!declared || !fn) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_UNKNOWN_METHOD,
                  "Unknown method " + c.member + " or interface " + (c.iface.empty() ? "(none)" : c.iface) + ".");
        return;
    }
    const MethodDef& def = *declared;
    const std::string want = joinTypes(def.in);
    const char* sig = sd_bus_message_get_signature(c.m, 1);
    const std::string got = sig ? sig : "";
    std::vector<Value> in;
    std::string why;
    // A method declared with "s" and "u" wants "su"; a call carrying "ss" is refused with both
    // signatures in the text, before any argument is read.
    if (got != want) {
        why = "expected signature \"" + want + "\", got \"" + got + "\"";
    } else {
        try {
            in = readValues(c.m);
        } catch (const Error& e) {
            why = e.what();
        }
    }
    if (!why.empty()) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_INVALID_ARGS, "Invalid arguments for " + c.member + ": " + why);
        return;
    }
    // The handler runs here with the bus lock held, so the whole connection waits for as long as
    // it takes.
    if (f->inlineImpl.count(c.member)) {
        Reply reply;
        try {
            reply = fn(Args(std::move(in)));
        } catch (const std::exception& e) {
            c.answered = true;
            sendError(c.m, SD_BUS_ERROR_FAILED, e.what());
            return;
        }
        c.reply(reply.out);
        return;
    }
    run(c, def, std::move(fn), Args(std::move(in)));
}

// Checks go from the outside in: member, signature, interface, then property. Each failure has its
// own error name, and the first one found is the answer.
void Object::answerProperties(Call& c, const std::string& member) {
    const char* sig = sd_bus_message_get_signature(c.m, 1);
    const std::string got = sig ? sig : "";
    // An empty result marks a member this interface does not have, which works because all three
    // real ones take arguments.
    const std::string want = member == "Get" ? "ss" : member == "GetAll" ? "s" : member == "Set" ? "ssv" : "";
    if (want.empty()) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method " + member + " or interface " + kProperties + ".");
        return;
    }
    if (got != want) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_INVALID_ARGS,
                  "Invalid arguments for " + member + ": expected signature \"" + want + "\", got \"" + got + "\"");
        return;
    }
    const char* ifc = nullptr;
    const char* prop = nullptr;
    // For Set only the two names are read; the value stays unread because the call is refused in
    // any case.
    int r = member == "GetAll" ? sd_bus_message_read(c.m, "s", &ifc) : sd_bus_message_read(c.m, "ss", &ifc, &prop);
    if (r < 0) throw Error("read: " + errText(r));
    const std::string iface = ifc ? ifc : "";
    const std::string name = prop ? prop : "";

    const Iface* f = findIface(iface);
    // After this check f is null only for GetAll with an empty interface name, and that case
    // returns before f is used.
    if (!f && !(member == "GetAll" && iface.empty())) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface " + iface + ".");
        return;
    }
    // Taken while the bus lock is already held. Keeps a GetAll from seeing half of a setProperties
    // call.
    std::lock_guard<std::mutex> g(propMu_);
    if (member == "GetAll") {
        // An empty interface name asks for the properties of all of them.
        Dict all;
        for (const auto& i : def_.interfaces) {
            if (!iface.empty() && i.name != iface) continue;
            const Iface& fi = *findIface(i.name);
            for (const auto& p : i.properties) all.emplace_back(p.name, fi.props.at(p.name).value);
        }
        c.reply({Value(std::move(all))});
        return;
    }
    auto it = f->props.find(name);
    if (it == f->props.end()) {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property " + name + " in interface " + iface + ".");
        return;
    }
    // Comes after the lookup, so setting a property that does not exist reports it as unknown
    // rather than read-only.
    if (member == "Set") {
        c.answered = true;
        sendError(c.m, SD_BUS_ERROR_PROPERTY_READ_ONLY, "property " + name + " is read-only");
        return;
    }
    // Get is declared to return "v", so a stored "u" has to be wrapped in a variant.
    c.reply({Value::variant(it->second.value)});
}

// Hands the call to the pool and returns at once. The job owns copies of the handler, arguments,
// name and out signature, because the Call on the dispatch thread is gone by the time it runs.
void Object::run(Call& c, const MethodDef& def, MethodFn fn, Args args) {
    // Keeps the message alive past the callback; the job releases it after replying, or the catch
    // below does when posting fails.
    sd_bus_message* m = sd_bus_message_ref(c.m);
    {
        std::lock_guard<std::mutex> g(runMu_);
        // Counted before posting, so the destructor cannot see zero while a job is still on its
        // way to a worker.
        ++running_;
    }
    auto job = [this, m, fn = std::move(fn), args = std::move(args), outSig = joinTypes(def.out),
                name = def.name]() {
        Reply reply;
        std::string error;
        bool failed = false;
        try {
            // No lock of this object or of the bus is held here, so a slow handler does not hold
            // up the connection.
            reply = fn(args);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "unknown failure";
        }
        // A handler that answers "s" where "u" is declared would break the introspected contract,
        // so the caller gets an error and the mismatch is logged.
        if (!failed && signatureOf(reply.out) != outSig) {
            failed = true;
            error = name + " answered \"" + signatureOf(reply.out) + "\" instead of \"" + outSig + "\"";
            logf("dbus: {}", error);
        }
        {
            // sd-bus may only be used under this lock, and this code runs on a worker. The message
            // reference is dropped under it too.
            std::lock_guard<std::recursive_mutex> g(bus_.mu());
            try {
                if (failed) {
                    sendError(m, SD_BUS_ERROR_FAILED, error);
                } else {
                    Call done{m, {}, name};
                    try {
                        done.reply(reply.out);
                    } catch (const Error& e) {
                        // The reply could not be built: the caller still gets an answer.
                        logWarn("dbus: reply to {}: {}", name, e.what());
                        sendError(m, SD_BUS_ERROR_FAILED, std::string("cannot send the reply: ") + e.what());
                    }
                }
            } catch (const std::exception& e) {
                logWarn("dbus: reply to {}: {}", name, e.what());
            }
            // What comes next may end the process: the reply must be out first.
            if (reply.afterSent) sd_bus_flush(bus_.raw());
            sd_bus_message_unref(m);
        }
        // The dispatch thread may be polling without knowing that a reply was queued.
        bus_.wake();
        // Runs without the bus lock but still counts as a running call, so the destructor waits
        // for it. It must therefore not destroy this object itself, or it would wait for its own
        // end.
        if (reply.afterSent) {
            try {
                reply.afterSent();
            } catch (const std::exception& e) {
                logWarn("dbus: {}: after the reply: {}", name, e.what());
            }
        }
        std::lock_guard<std::mutex> g(runMu_);
        --running_;
        runCv_.notify_all();  // under the lock: the destructor may free us right after
    };
    try {
        bus_.calls().post(std::move(job));
    } catch (...) {
        // The job will not run, so its reference and its count are undone here. The rethrow finds
        // answered still false in the callback, and the caller gets an error reply.
        sd_bus_message_unref(m);
        std::lock_guard<std::mutex> g(runMu_);
        --running_;
        runCv_.notify_all();
        throw;
    }
    c.answered = true;
}

// Checks the signal against the table before it reaches the bus. Mismatches go through
// signalFailed, which logs a repeated failure once instead of at every emission.
bool Object::emitSignal(const std::string& iface, const std::string& member, const std::vector<Value>& args) {
    const Iface* f = findIface(iface);
    const SignalDef* def = nullptr;
    if (f)
        for (const auto& s : f->def->signals)
            if (s.name == member) def = &s;
    if (!def) {
        bus_.signalFailed(member, "not declared in " + iface + " on " + def_.path);
        return false;
    }
    const std::string want = joinTypes(def->args), got = signatureOf(args);
    if (got != want) {
        bus_.signalFailed(member, "arguments are \"" + got + "\", declared \"" + want + "\"");
        return false;
    }
    return bus_.emitSignal(def_.path, iface, member, args);
}

// Returns a copy made under the lock, so the caller's value does not change with later stores.
Value Object::property(const std::string& iface, const std::string& name) const {
    std::lock_guard<std::mutex> g(propMu_);
    const Iface* f = findIface(iface);
    if (f) {
        auto it = f->props.find(name);
        if (it != f->props.end()) return it->second.value;
    }
    throw Error("dbus: no property " + name + " in " + iface + " on " + def_.path);
}

void Object::setProperty(const std::string& iface, const std::string& name, Value v) {
    setProperties(iface, Dict{{name, std::move(v)}});
}

// Works in two passes under propMu_, then announces. announceMu_ spans both, so two threads
// storing in turn also announce in that order.
void Object::setProperties(const std::string& iface, const Dict& values) {
    std::lock_guard<std::mutex> order(announceMu_);
    Dict changed;
    std::vector<std::string> invalidated;
    {
        std::lock_guard<std::mutex> g(propMu_);
        Iface* f = findIface(iface);
        if (!f) throw Error("dbus: no interface " + iface + " on " + def_.path);
        // The first pass only checks. If the second of two values has the wrong type, the throw
        // comes before the first is stored.
        for (const auto& [name, v] : values) {
            auto it = f->props.find(name);
            if (it == f->props.end()) throw Error("dbus: no property " + name + " in " + iface);
            if (v.signature() != it->second.def->type)
                throw Error("dbus: property " + name + " is " + it->second.def->type + ", not " +
                            (v.empty() ? std::string("empty") : v.signature()));
        }
        for (const auto& [name, v] : values) {
            Prop& p = f->props.at(name);
            // An equal value is neither stored nor announced: setting A to 1 and B to 2 when A is
            // already 1 announces B alone.
            if (p.value == v) continue;
            p.value = v;
            // A Quiet property matches neither test; it is stored without an announcement.
            if (p.def->change == Change::Signal) changed.emplace_back(name, v);
            if (p.def->change == Change::Invalidate) invalidated.push_back(name);
        }
    }
    // Sent after propMu_ is released. The dispatch thread takes the bus lock first and propMu_
    // second, so sending with propMu_ held would invite a deadlock. The new values stay stored
    // even when the signal cannot go out.
    if (!changed.empty() || !invalidated.empty()) emitPropertiesChanged(iface, changed, invalidated);
}

bool Object::emitPropertiesChanged(const std::string& iface, const Dict& changed,
                                   const std::vector<std::string>& invalidated) {
    // Goes straight to the bus instead of through emitSignal above, so it works for tables that do
    // not list the Properties interface. The body is always "sa{sv}as", with empty containers
    // where nothing changed.
    return bus_.emitSignal(def_.path, kProperties, "PropertiesChanged",
                           {Value(iface), Value(changed), Value(invalidated)});
}

} // namespace velmo::dbus
