#pragma once
// A read-ahead buffer in front of another source. The format readers ask for
// a few bytes at a time (element headers, frame headers); through this they
// cost one read of the underlying file per buffer, and a short step back
// (a peeked byte, a re-read header) costs no seek at all.
#include "core/byte_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmo {

class BufferedSource final : public ByteSource {
public:
    static constexpr size_t kDefaultCapacity = 64 * 1024;

    // Takes over `inner` at its current position. Throws velmo::Error when
    // inner is null.
    explicit BufferedSource(std::unique_ptr<ByteSource> inner, size_t capacity = kDefaultCapacity);

    // Errors of the underlying source pass through unchanged; a read that
    // throws consumes nothing, so tell() and the next read stay where they were.
    size_t read(void* buf, size_t n) override;
    void seek(int64_t offset) override;
    int64_t tell() const override { return start_ + static_cast<int64_t>(pos_); }
    int64_t size() const override { return inner_->size(); }

    // Copies up to n bytes from the current position without consuming them;
    // fewer only at the end of the file or when n exceeds the capacity.
    size_t peek(void* buf, size_t n);

    // For what only the underlying source knows (a file's path). Reading or
    // seeking it directly leaves this buffer out of step.
    ByteSource& inner() { return *inner_; }
    const ByteSource& inner() const { return *inner_; }

private:
    // Buffers at least `want` (at most the capacity) unread bytes unless the
    // file ends first.
    void fill(size_t want);

    std::unique_ptr<ByteSource> inner_;
    std::vector<uint8_t> buf_;
    // buf_[0, len_) holds the file from start_ on; the underlying source
    // stands at start_ + len_, and pos_ is the cursor inside the buffer.
    int64_t start_ = 0;
    size_t pos_ = 0;
    size_t len_ = 0;
};

} // namespace velmo
