#pragma once
// A seekable source of bytes: the open file a reader works on, or a buffer in
// memory (fuzzers, tests). Readers never own or close it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmo {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; returns the count, 0 only at end of file.
    // Throws velmo::Error on an I/O failure.
    virtual size_t read(void* buf, size_t n) = 0;
    // Absolute position; throws velmo::Error when it cannot be set.
    virtual void seek(int64_t offset) = 0;
    virtual int64_t tell() const = 0;
    // Total size in bytes, or -1 when not known.
    virtual int64_t size() const = 0;

    // Reads exactly n bytes or throws ("unexpected EOF" when the source ends first).
    void readFull(void* buf, size_t n);
};

class FileSource : public ByteSource {
public:
    // Regular files only (see openRegularFile). Throws velmo::Error
    // ("open PATH: reason"), NotFoundError when missing.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    size_t read(void* buf, size_t n) override;
    void seek(int64_t offset) override;
    int64_t tell() const override { return pos_; }
    int64_t size() const override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    int64_t pos_ = 0;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    MemorySource(const uint8_t* p, size_t n) : data_(p, p + n) {}

    size_t read(void* buf, size_t n) override;
    void seek(int64_t offset) override;
    int64_t tell() const override { return pos_; }
    int64_t size() const override { return static_cast<int64_t>(data_.size()); }

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

} // namespace velmo
