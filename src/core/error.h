#pragma once
// Errors travel as exceptions carrying the whole message, wrapped with
// context the way the log lines show them ("open x.mp3: unsupported format").
#include <cerrno>
#include <stdexcept>
#include <string>

namespace velmo {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& msg) : std::runtime_error(msg) {}
    // code: the errno of the system call that failed, when one did.
    Error(const std::string& msg, int code) : std::runtime_error(msg), code_(code) {}
    // 0 when the failure was not a failed system call.
    int code() const { return code_; }

private:
    int code_ = 0;
};

// Error whose cause was "file does not exist" (callers treat it apart).
class NotFoundError : public Error {
public:
    using Error::Error;
    explicit NotFoundError(const std::string& msg) : Error(msg, ENOENT) {}
};

// "ctx: cause" — keeps the cause's message as the tail.
inline Error wrapError(const std::string& ctx, const std::exception& cause) {
    const auto* e = dynamic_cast<const Error*>(&cause);
    return Error(ctx + ": " + cause.what(), e ? e->code() : 0);
}

// The errno an exception carries (see Error::code); 0 for any other.
inline int errorCode(const std::exception& e) {
    const auto* v = dynamic_cast<const Error*>(&e);
    return v ? v->code() : 0;
}

} // namespace velmo
