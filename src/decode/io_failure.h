#pragma once
// What went wrong inside a callback that a C decoding library calls. No
// exception may leave such a callback (unwinding through the library's C
// frames ends the process), and the libraries turn a failed read into a plain
// end of data or a generic code. So the callback keeps the failure here,
// answers the library with its error code, and the reader reports the kept
// message once the library has returned.
#include <string>

namespace velmo::decode {

class ioFailure {
public:
    // Called from a callback's catch block; never throws.
    void record(const char* what) noexcept {
        failed_ = true;
        try {
            message_ = what;
        } catch (...) {
            message_.clear();  // message() still says that something failed
        }
    }
    bool failed() const { return failed_; }
    std::string message() const { return message_.empty() ? "I/O failure" : message_; }
    void clear() {
        failed_ = false;
        message_.clear();
    }

private:
    bool failed_ = false;
    std::string message_;
};

} // namespace velmo::decode
