#pragma once
// Errors travel as exceptions carrying the whole message, wrapped with
// context the way the log lines show them ("open x.mp3: unsupported format").
#include <stdexcept>
#include <string>

namespace velmo {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};

// Error whose cause was "file does not exist" (callers treat it apart).
class NotFoundError : public Error {
public:
    using Error::Error;
};

// "ctx: cause" — keeps the cause's message as the tail.
inline Error wrapError(const std::string& ctx, const std::exception& cause) {
    return Error(ctx + ": " + cause.what());
}

} // namespace velmo
