#pragma once
// The one status type shared by readers, sources, the mixer and the output
// stream: success, end of data, or an error with its message.
#include <string>
#include <utility>

namespace velmo {

class Status {
public:
    enum class Code { Ok, Eof, Error };

    Status() = default;
    static Status ok() { return Status(); }
    static Status eof() { return Status(Code::Eof, {}); }
    static Status error(std::string msg) { return Status(Code::Error, std::move(msg)); }

    Code code() const { return code_; }
    bool isOk() const { return code_ == Code::Ok; }
    bool isEof() const { return code_ == Code::Eof; }
    bool isError() const { return code_ == Code::Error; }
    // "EOF" for end of data, the message for an error, "" for success.
    const std::string& message() const;

private:
    Status(Code c, std::string m) : code_(c), msg_(std::move(m)) {}
    Code code_ = Code::Ok;
    std::string msg_;
};

inline const std::string& Status::message() const {
    static const std::string kEof = "EOF";
    return code_ == Code::Eof ? kEof : msg_;
}

} // namespace velmo
