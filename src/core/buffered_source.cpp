#include "core/buffered_source.h"

#include "core/error.h"

#include <algorithm>
#include <cstring>

namespace velmo {

BufferedSource::BufferedSource(std::unique_ptr<ByteSource> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(std::max<size_t>(capacity, 1)) {
    if (!inner_) throw Error("buffered source: no underlying source");
    start_ = inner_->tell();
}

void BufferedSource::fill(size_t want) {
    want = std::min(want, buf_.size());
    const size_t avail = len_ - pos_;
    if (avail >= want) return;
    if (avail == 0) {
        start_ += static_cast<int64_t>(len_);
        pos_ = len_ = 0;
    } else if (buf_.size() - pos_ < want) {
        // The unread bytes move to the front and the next read lands after
        // them, so a read that fails leaves them intact.
        std::memmove(buf_.data(), buf_.data() + pos_, avail);
        start_ += static_cast<int64_t>(pos_);
        len_ = avail;
        pos_ = 0;
    }
    while (len_ - pos_ < want) {
        const size_t r = inner_->read(buf_.data() + len_, buf_.size() - len_);
        if (r == 0) break;
        len_ += r;
    }
}

size_t BufferedSource::read(void* buf, size_t n) {
    if (n == 0) return 0;
    auto* dst = static_cast<uint8_t*>(buf);
    const size_t avail = len_ - pos_;
    if (n <= avail) {
        std::memcpy(dst, buf_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    if (n >= buf_.size()) {
        // Copying a large block through the buffer would only double the
        // copy. The cursor moves once the underlying read has succeeded.
        std::memcpy(dst, buf_.data() + pos_, avail);
        const size_t r = inner_->read(dst + avail, n - avail);
        start_ += static_cast<int64_t>(len_ + r);
        pos_ = len_ = 0;
        return avail + r;
    }
    fill(n);
    const size_t take = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    return take;
}

size_t BufferedSource::peek(void* buf, size_t n) {
    if (n == 0) return 0;
    fill(n);
    const size_t take = std::min(n, len_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, take);
    return take;
}

void BufferedSource::seek(int64_t offset) {
    if (offset >= start_ && offset - start_ <= static_cast<int64_t>(len_)) {
        pos_ = static_cast<size_t>(offset - start_);
        return;
    }
    // Seeking the underlying source now, not at the next read, keeps its
    // verdict on a bad offset with the seek that asked for it.
    inner_->seek(offset);
    start_ = offset;
    pos_ = len_ = 0;
}

} // namespace velmo
