#pragma once
// A source whose reads stall now and then, as those of a slow memory card or
// a sleepy network mount do: the first read after each `every` of wall time
// first waits `stall`. The whole daemon reads through it when
// VELMO_READ_STALL is set, so the sound path can be checked, end to end,
// against a file system that stalls.
#include "core/byte_source.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmo {

struct ReadStall {
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds every{0};
};

// "STALL_MS/EVERY_MS" (whole numbers up to a day, EVERY_MS at least 1);
// nullopt for anything else.
std::optional<ReadStall> parseReadStall(const std::string& text);
// VELMO_READ_STALL, read once per process; a malformed value is logged and
// ignored, a good one logged once.
const std::optional<ReadStall>& readStallFromEnv();

class StallingSource final : public ByteSource {
public:
    // The first stall comes `every` after construction.
    StallingSource(std::unique_ptr<ByteSource> inner, ReadStall s);

    size_t read(void* buf, size_t n) override;
    void seek(int64_t offset) override { inner_->seek(offset); }
    int64_t tell() const override { return inner_->tell(); }
    int64_t size() const override { return inner_->size(); }

private:
    std::unique_ptr<ByteSource> inner_;
    const ReadStall s_;
    std::chrono::steady_clock::time_point due_;
};

} // namespace velmo
