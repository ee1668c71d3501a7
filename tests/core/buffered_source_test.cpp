// The read-ahead buffer must be invisible: the same bytes, positions and
// errors as the source under it, with far fewer calls into that source.
#include "core/buffered_source.h"
#include "core/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace velmo;

namespace {

// An in-memory file that counts the calls made on it, can be told to fail
// them, and can hand out at most `chunk` bytes per read.
class FakeSource final : public ByteSource {
public:
    explicit FakeSource(std::vector<uint8_t> data) : data_(std::move(data)) {}

    size_t read(void* buf, size_t n) override {
        ++reads;
        // The failure comes before pos_ moves, so a failed read leaves the source where it was.
        if (failRead) throw Error("read fake.bin: Input/output error");
        const int64_t end = static_cast<int64_t>(data_.size());
        // seek accepts offsets past the end. Without this check end - pos_ would be negative and
        // turn into a huge size_t below.
        if (pos_ >= end) return 0;
        n = std::min(n, static_cast<size_t>(end - pos_));
        // A chunk of 0 means no limit.
        if (chunk > 0) n = std::min(n, chunk);
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += static_cast<int64_t>(n);
        return n;
    }
    void seek(int64_t offset) override {
        ++seeks;
        if (failSeek) throw Error("seek fake.bin: Input/output error");
        // A negative offset is refused before pos_ changes; offsets past the end are allowed.
        if (offset < 0) throw Error("seek fake.bin: invalid argument");
        pos_ = offset;
    }
    int64_t tell() const override { return pos_; }
    int64_t size() const override { return static_cast<int64_t>(data_.size()); }

    size_t chunk = 0;
    int reads = 0;
    int seeks = 0;
    bool failRead = false;
    bool failSeek = false;

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// Four windows of 65536 bytes and a part of a fifth (300000 - 262144 = 37856), so reading to the
// end meets both full and partial refills.
constexpr size_t kFileSize = 300000;
constexpr size_t kCap = BufferedSource::kDefaultCapacity;

// The fixed seed gives the same bytes on every call. The tests rely on this, since the buffered
// source, the plain one and the expected data each come from a separate call.
std::vector<uint8_t> fileBytes() {
    std::vector<uint8_t> v(kFileSize);
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// src owns the source; fake only points into it, for counters and fault switches, and is valid as
// long as src lives.
struct Buffered {
    FakeSource* fake;
    std::unique_ptr<BufferedSource> src;
};

Buffered makeBuffered(size_t capacity = kCap, size_t chunk = 0) {
    auto fake = std::make_unique<FakeSource>(fileBytes());
    fake->chunk = chunk;
    // The raw pointer has to be taken before the unique_ptr is moved into the BufferedSource on
    // the next line.
    Buffered b{fake.get(), nullptr};
    b.src = std::make_unique<BufferedSource>(std::move(fake), capacity);
    return b;
}

struct Op {
    enum Kind { Read, Seek, Peek } kind;
    // A byte count for Read and Peek, an offset for Seek. It is signed so that negative seeks can
    // be written down.
    int64_t arg;
};

// --- equality with the unbuffered source ---

using Pattern = std::function<std::vector<Op>(size_t cap)>;

std::vector<Op> oneByteReads(size_t cap) {
    // Two full windows and ten bytes of a third, so the refill at a window's edge happens twice.
    return std::vector<Op>(2 * cap + 10, Op{Op::Read, 1});
}

std::vector<Op> sizesAroundCapacity(size_t cap) {
    const int64_t c = static_cast<int64_t>(cap);
    std::vector<Op> ops;
    const int64_t sizes[] = {c - 1, 1, c, c + 1, 3, c - 2, 2 * c, 1};
    // One round of sizes adds up to 6 * cap + 3 bytes, so each round starts at a different place
    // in the window. The total goes beyond the file size, so the last rounds also read at the end.
    for (size_t total = 0; total < kFileSize + 2 * cap;)
        for (int64_t n : sizes) {
            ops.push_back({Op::Read, n});
            total += static_cast<size_t>(n);
        }
    ops.push_back({Op::Read, 1});  // at the end of the file
    ops.push_back({Op::Read, c + 1});
    return ops;
}

std::vector<Op> seeksInAndOutOfWindow(size_t cap) {
    const int64_t c = static_cast<int64_t>(cap);
    // The notes beside the steps fit the large capacity. With a capacity of 16 the first read of
    // 100 is already larger than the buffer, so the same steps take other paths.
    return {{Op::Read, 100},      {Op::Seek, 10},         {Op::Read, 50},        // back, inside
            {Op::Seek, 90},       {Op::Read, 5},          {Op::Seek, c / 2},     // forward, inside
            {Op::Read, 10},       {Op::Seek, c},          {Op::Read, 1},         // the window's end
            {Op::Seek, 2 * c + 5}, {Op::Read, 20},        {Op::Seek, c - 3},     // out forward, out back
            {Op::Read, 30},       {Op::Peek, 7},          {Op::Seek, c - 4},     // peek, then one back
            {Op::Read, 8},        {Op::Seek, 0},          {Op::Read, c + 100},   // a large read from a seek
            {Op::Seek, 5},        {Op::Read, 1}};
}

std::vector<Op> pastTheEnd(size_t) {
    const int64_t s = static_cast<int64_t>(kFileSize);
    // Reading 10 at s - 3 gives 3 bytes, and s + 100 is a valid position that gives none. The
    // refused seek to -1 after Seek 3 must leave the cursor at 3, which the last read shows.
    return {{Op::Seek, s - 3}, {Op::Read, 10},      {Op::Read, 1},   {Op::Seek, s + 100}, {Op::Read, 5},
            {Op::Peek, 5},     {Op::Seek, s},       {Op::Read, 1},   {Op::Seek, s - 1},   {Op::Peek, 4},
            {Op::Read, 4},     {Op::Read, 4},       {Op::Seek, -1},  {Op::Seek, 3},       {Op::Seek, -1},
            {Op::Read, 2}};
}

std::vector<Op> randomMix(size_t cap) {
    // The fixed seed repeats the same sequence each run, so a failing op number can be reproduced.
    std::mt19937 rng(12345);
    const int64_t c = static_cast<int64_t>(cap);
    const int64_t sizes[] = {1, 2, 7, 300, 4096, c - 1, c, c + 1, 100000};
    std::vector<Op> ops;
    int64_t at = 0;  // roughly where the cursor is, for nearby seeks
    for (int i = 0; i < 600; ++i) {
        // Out of ten values, five read, two seek nearby, one seeks anywhere and two peek.
        const unsigned k = rng() % 10;
        if (k < 5) {
            const int64_t n = sizes[rng() % std::size(sizes)];
            ops.push_back({Op::Read, n});
            at += n;
        } else if (k < 7) {
            // The step lies between -300 and +99, so it mostly goes back into bytes already read.
            // The cast comes before the subtraction because rng() is unsigned and would wrap
            // around.
            at = std::max<int64_t>(0, at + static_cast<int64_t>(rng() % 400) - 300);
            ops.push_back({Op::Seek, at});
        } else if (k < 8) {
            // Up to 999 bytes past the end of the file are possible.
            at = static_cast<int64_t>(rng() % (kFileSize + 1000));
            ops.push_back({Op::Seek, at});
        } else {
            // Only the first five sizes, 1 to 4096, are peeked; with a capacity of 16 the larger
            // ones are cut to the buffer's size.
            ops.push_back({Op::Peek, sizes[rng() % 5]});
        }
    }
    return ops;
}

// Replays ops on the buffered source and on a plain one side by side. With
// short reads underneath a read may return less, but never nothing before
// the end, and always the plain source's next bytes.
void replay(const std::vector<Op>& ops, size_t cap, size_t chunk) {
    Buffered b = makeBuffered(cap, chunk);
    MemorySource plain(fileBytes());
    std::vector<uint8_t> got, want;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        SCOPED_TRACE("op " + std::to_string(i) + " at " + std::to_string(plain.tell()));
        // The cursor may stand past the end, where a plain subtraction would wrap around.
        const size_t left = plain.tell() < static_cast<int64_t>(kFileSize)
                                ? kFileSize - static_cast<size_t>(plain.tell())
                                : 0;
        // For a Seek to -1 this is a huge number, but the Seek branch uses op.arg instead.
        const size_t n = static_cast<size_t>(op.arg);
        switch (op.kind) {
        case Op::Read: {
            got.assign(n, 0);
            const size_t r = b.src->read(got.data(), n);
            // With full reads underneath, a read must return all it can, even across windows. With
            // a chunk limit only the bounds below hold.
            if (chunk == 0) {
                ASSERT_EQ(r, std::min(n, left));
            }
            ASSERT_LE(r, std::min(n, left));
            if (left > 0) {
                ASSERT_GT(r, 0u);
            }
            want.assign(r, 0);
            // The plain source is asked for the r bytes that were delivered, not for n, so both
            // cursors stay together after a short read.
            ASSERT_EQ(r == 0 ? 0 : plain.read(want.data(), r), r);
            got.resize(r);
            ASSERT_EQ(got, want);
            break;
        }
        case Op::Peek: {
            got.assign(n, 0);
            const size_t r = b.src->peek(got.data(), n);
            // Unlike a read, a peek gets no allowance for short reads underneath. With capacity 16
            // and chunk 5, a peek of 300 far from the end must still give 16 bytes, which takes at
            // least four source reads into an empty buffer.
            ASSERT_EQ(r, std::min({n, left, cap}));
            const int64_t at = plain.tell();
            want.assign(r, 0);
            ASSERT_EQ(r == 0 ? 0 : plain.read(want.data(), r), r);
            // The expected bytes were fetched with a real read, so the plain cursor is put back: a
            // peek must not move the position.
            plain.seek(at);
            got.resize(r);
            ASSERT_EQ(got, want);
            break;
        }
        case Op::Seek: {
            bool plainThrew = false, bufferedThrew = false;
            try {
                plain.seek(op.arg);
            } catch (const Error&) {
                plainThrew = true;
            }
            try {
                b.src->seek(op.arg);
            } catch (const Error&) {
                bufferedThrew = true;
            }
            ASSERT_EQ(bufferedThrew, plainThrew);
            break;
        }
        }
        // Checked after every op, so a peek or a refused seek that moves the cursor is caught at
        // once.
        ASSERT_EQ(b.src->tell(), plain.tell());
    }
}

TEST(BufferedSource, ReadsTheSameBytesAsTheUnbufferedSource) {
    const struct {
        const char* name;
        Pattern ops;
    } patterns[] = {
        {"one-byte reads over two windows", oneByteReads},
        {"sizes around the capacity", sizesAroundCapacity},
        {"seeks in and out of the window", seeksInAndOutOfWindow},
        {"past the end and at EOF", pastTheEnd},
        {"random reads, seeks and peeks", randomMix},
    };
    // A tiny buffer makes every path (refill, keeping unread bytes, bypass)
    // run often; `chunk` has the source under it return short reads.
    const struct {
        size_t cap, chunk;
    } configs[] = {{kCap, 0}, {kCap, 1000}, {16, 0}, {16, 5}, {kCap, 7}};
    for (const auto& c : configs)
        for (const auto& p : patterns) {
            SCOPED_TRACE(std::string(p.name) + ", capacity " + std::to_string(c.cap) + ", chunk " +
                         std::to_string(c.chunk));
            // A failed ASSERT leaves only replay, so the remaining patterns and capacities still
            // run.
            replay(p.ops(c.cap), c.cap, c.chunk);
        }
}

// --- what reaches the underlying source ---

TEST(BufferedSource, CallsTheUnderlyingSourceOncePerWindow) {
    const struct {
        const char* name;
        std::function<void(BufferedSource&)> run;
        int reads, seeks;
    } cases[] = {
        {"64 KiB of one-byte reads",
         [](BufferedSource& s) {
             uint8_t b;
             for (size_t i = 0; i < kCap; ++i) s.read(&b, 1);
         },
         1, 0},
        {"one byte more starts the second window",
         [](BufferedSource& s) {
             uint8_t b;
             // The loop runs kCap + 1 times; the last byte lies outside the first window and costs
             // a second source read.
             for (size_t i = 0; i <= kCap; ++i) s.read(&b, 1);
         },
         2, 0},
        {"peeked header then read",
         [](BufferedSource& s) {
             uint8_t b[4];
             // The peek fills the window, and the read and the second peek are then served from
             // it.
             s.peek(b, 4);
             s.read(b, 4);
             s.peek(b, 1);
         },
         1, 0},
        {"small seeks back and forth inside the window",
         [](BufferedSource& s) {
             uint8_t b[100];
             s.read(b, 100);
             s.seek(10);
             s.read(b, 50);
             // Only 100 bytes were asked for, but the window holds 65536, so 60000 is inside it
             // and needs no call to the source.
             s.seek(60000);
             s.read(b, 1);
             s.seek(kCap);  // the window's end
             s.seek(kCap - 1);
             s.seek(0);
         },
         1, 0},
        {"seek outside the window",
         [](BufferedSource& s) {
             uint8_t b[10];
             s.read(b, 10);
             // 200000 is outside the first window, so this costs one seek, and the next read costs
             // one refill.
             s.seek(200000);
             s.read(b, 10);
         },
         2, 1},
        {"large read goes past the buffer",
         [](BufferedSource& s) {
             std::vector<uint8_t> b(100000);
             s.read(b.data(), 10);
             // After the first 10 bytes the window still has 65526. These are used first and the
             // other 34474 come from one more source read, which goes on where the source already
             // stands, so no seek is needed.
             s.read(b.data(), b.size());
         },
         2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source for each case starts its counters at 0.
        Buffered b = makeBuffered();
        c.run(*b.src);
        EXPECT_EQ(b.fake->reads, c.reads);
        EXPECT_EQ(b.fake->seeks, c.seeks);
    }
}

// --- errors ---

TEST(BufferedSource, PassesErrorsOnAndConsumesNothingOnFailure) {
    // None switches no fault on; it is for the call that must fail by itself, the negative seek.
    enum Fault { FailRead, FailSeek, None };
    const struct {
        const char* name;
        std::function<void(BufferedSource&)> before;
        Fault fault;
        std::function<void(BufferedSource&)> failing;
        const char* message;
    } cases[] = {
        {"first read", [](BufferedSource&) {}, FailRead,
         [](BufferedSource& s) {
             uint8_t b[10];
             s.read(b, 10);
         },
         "read fake.bin: Input/output error"},
        {"refill with unread bytes left",
         [](BufferedSource& s) {
             // This leaves 6 unread bytes in the window. The failing read of 100 needs a refill
             // and must not use up those 6.
             std::vector<uint8_t> b(kCap - 6);
             s.readFull(b.data(), b.size());
         },
         FailRead,
         [](BufferedSource& s) {
             uint8_t b[100];
             s.read(b, 100);
         },
         "read fake.bin: Input/output error"},
        {"large read with buffered bytes",
         [](BufferedSource& s) {
             uint8_t b[10];
             s.read(b, 10);
         },
         FailRead,
         [](BufferedSource& s) {
             // 65526 bytes are buffered, but the rest cannot be fetched. The read must throw and
             // stay at 10, not move past the buffered part.
             std::vector<uint8_t> b(100000);
             s.read(b.data(), b.size());
         },
         "read fake.bin: Input/output error"},
        {"peek past the window",
         [](BufferedSource& s) {
             // Two bytes are left, so the peek of 8 has to fetch more and meets the fault.
             std::vector<uint8_t> b(kCap - 2);
             s.readFull(b.data(), b.size());
         },
         FailRead,
         [](BufferedSource& s) {
             uint8_t b[8];
             s.peek(b, 8);
         },
         "read fake.bin: Input/output error"},
        {"seek outside the window",
         [](BufferedSource& s) {
             uint8_t b[10];
             // This fills the first window, so the seek to 200000 has to reach the source; one
             // inside the window would not meet the fault.
             s.read(b, 10);
         },
         FailSeek, [](BufferedSource& s) { s.seek(200000); }, "seek fake.bin: Input/output error"},
        {"negative seek",
         [](BufferedSource& s) {
             uint8_t b[10];
             s.read(b, 10);
         },
         None, [](BufferedSource& s) { s.seek(-5); }, "seek fake.bin: invalid argument"},
    };
    const std::vector<uint8_t> file = fileBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffered b = makeBuffered();
        c.before(*b.src);
        const int64_t at = b.src->tell();
        // The faults are switched on only after before() has run, so the setup itself succeeds.
        b.fake->failRead = c.fault == FailRead;
        b.fake->failSeek = c.fault == FailSeek;
        std::string message;
        try {
            c.failing(*b.src);
        } catch (const Error& e) {
            message = e.what();
        }
        // If nothing was thrown, message is still empty and this comparison reports it.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(b.src->tell(), at);
        // Once the source recovers, reading resumes where it stood.
        b.fake->failRead = b.fake->failSeek = false;
        // 70000 bytes are more than one window, so this checks the bytes kept in the buffer and
        // those fetched after the fault. Even from the furthest start, 65534, it ends well inside
        // the file.
        std::vector<uint8_t> got(70000);
        b.src->readFull(got.data(), got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + at));
    }
}

} // namespace
