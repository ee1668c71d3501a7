#pragma once
// Decoding ahead of the sound server's callback. Each source's PCM is decoded
// by one process-wide thread into a bounded ring (about 2 s at the source's
// own rate); the callback only takes what is already there, so a slow disk or
// a stalled network mount costs that source an underrun, never a late
// callback.
//
// Threads and locks: a feed has one producer at a time (the decoder thread, a
// source's constructor or a seek, all holding readerMu()) and one consumer
// (the mixer's thread). The ring indices are atomics: the consumer never
// takes readerMu(), so it never waits on a file. Nor does the consumer wake
// the decoder: waking a thread is a system call, and on a virtual machine
// such a call now and then costs milliseconds. The decoder looks at the
// rings instead, as often as their fill requires: they are refilled once
// they fall to half of about 2 s.
#include "core/byte_source.h"
#include "core/status.h"
#include "decode/audio_reader.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::mix {

// Single-producer single-consumer ring of float samples. Positions count
// samples since the last reset and only grow; a slot is pos % capacity.
class pcmRing {
public:
    explicit pcmRing(size_t capacity);
    size_t capacity() const { return buf_.size(); }

    // Producer: room left, and appending (n <= room()).
    size_t room() const;
    void push(const float* s, size_t n);

    // Consumer: samples written so far (acquire: those samples are visible),
    // a sample by position, and handing back everything before pos.
    uint64_t written() const { return write_.load(std::memory_order_acquire); }
    uint64_t released() const { return read_.load(std::memory_order_acquire); }
    float at(uint64_t pos) const { return buf_[static_cast<size_t>(pos % buf_.size())]; }
    void release(uint64_t pos) { read_.store(pos, std::memory_order_release); }
    size_t buffered() const { return static_cast<size_t>(written() - released()); }

    // Empties the ring. Neither side may be working on it meanwhile.
    void reset();

private:
    std::vector<float> buf_;
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> read_{0};
};

// What a run of reads left behind: the samples, whether the reader is done
// and how many empty reads in a row it has given.
struct decodedRun {
    std::vector<float> samples;
    bool ended = false;
    int emptyReads = 0;
};

// One source's reader and its ring.
class decodeFeed {
public:
    // s16 bytes asked of the reader per read.
    static constexpr size_t kBlockBytes = 4096;
    // A reader that keeps answering "success, nothing" is treated as ended
    // after this many such reads in a row.
    static constexpr int kMaxEmptyReads = 8;

    // rate is the reader's rate (the ring holds about 2 s of it); a feed
    // with ended set never reads.
    decodeFeed(std::unique_ptr<ByteSource> file, std::unique_ptr<decode::audioReader> r, int channels, int rate,
               bool ended);
    decodeFeed(const decodeFeed&) = delete;
    decodeFeed& operator=(const decodeFeed&) = delete;

    pcmRing& ring() { return ring_; }
    const pcmRing& ring() const { return ring_; }
    // Set (release) after the last samples were pushed.
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    // Held while the reader is in use or replaced. Never by the consumer.
    std::mutex& readerMu() { return readerMu_; }
    // readerMu() held.
    decode::audioReader& reader() { return *reader_; }

    // Decodes one block into the ring when it is not ended and has room for
    // it; false when it did nothing. Takes readerMu().
    bool decodeBlock();
    // True when the decoder thread should call decodeBlock: not ended, room
    // for a block, and either below half full or refilling up to full.
    bool wantsData() const;
    // Decodes on the calling thread until `samples` are buffered or the
    // reader is done (source construction).
    void prime(size_t samples);
    // How long the decoder may leave this ring alone: until it could fall
    // to half at twice the normal speed (zero once it is below half).
    std::chrono::milliseconds canWait() const;
    // Full as far as the decoder is concerned: no room for another block.
    bool full() const { return ring_.room() < kMaxBlockSamples; }

    // Reads r until `samples` are decoded or it is done, with the feed's
    // conversion (r need not be the feed's reader; no lock taken).
    decodedRun decodeRun(decode::audioReader& r, size_t samples) const;
    // Never waits: the feed counts as ended at once, and the reader and its
    // file close here, or, when the decoder thread is reading them (it then
    // holds the feed), with the decoder's reference after that block. The
    // last owner of a source may be the sound server's callback, which must
    // not wait on a stalled read.
    void close();
    // readerMu() held, and the consumer excluded: empties the ring, puts
    // `run` in, and when file/r are given they replace the reader (the old
    // ones are handed back in them, to be destroyed outside the locks).
    void restart(decodedRun& run, std::unique_ptr<ByteSource>& file, std::unique_ptr<decode::audioReader>& r);

    // Samples a block can add at most (mono doubles into pairs).
    static constexpr size_t kMaxBlockSamples = kBlockBytes;

private:
    // One read of r appended to out as floats; true when r is done
    // (readerMu() held, or r private to the caller).
    bool readOnce(decode::audioReader& r, uint8_t* block, std::vector<float>& out, int& emptyReads) const;

    // Declared before the reader so the reader is destroyed first.
    std::unique_ptr<ByteSource> file_;
    std::unique_ptr<decode::audioReader> reader_;
    const int channels_;
    pcmRing ring_;
    std::mutex readerMu_;
    std::atomic<bool> ended_{false};
    // readerMu() held.
    int emptyReads_ = 0;
    std::atomic<bool> refilling_{true};
    std::array<uint8_t, kBlockBytes> block_{};
    std::vector<float> scratch_;
};

// The decoder thread and its registry of feeds. Started on first use, it
// lives as long as the process.
class decodeAhead {
public:
    static decodeAhead& instance();
    ~decodeAhead();

    // While a feed is playing, the decoder looks at the rings at least this
    // often, and never more often than the shorter bound.
    static constexpr std::chrono::milliseconds kLongestLook{500};
    static constexpr std::chrono::milliseconds kShortestLook{20};

    // The feed is decoded until it ends or its last owner lets it go.
    void add(const std::shared_ptr<decodeFeed>& f);
    // A feed wants data now (a seek, or an offline renderer waiting for
    // samples), sooner than the next look. Takes a lock: not for the sound
    // server's callback.
    void wake();
    // Samples arrived or a feed restarted: wakes awaitProgress.
    void progressed();
    // Progress count; awaitProgress waits until it differs from `seen` or
    // the deadline passes (false then).
    uint64_t progress() const;
    bool awaitProgress(uint64_t seen, std::chrono::steady_clock::time_point deadline);
    // Feeds still registered (tests).
    size_t feeds() const;

private:
    decodeAhead() = default;
    void run();

    mutable std::mutex mu_;
    std::condition_variable progressCv_;
    std::condition_variable wakeCv_;
    std::vector<std::weak_ptr<decodeFeed>> feeds_;
    bool stopping_ = false;
    // Bumped by every wake; the decoder thread sleeps until it changes.
    uint64_t wakeSeq_ = 0;
    uint64_t progress_ = 0;
    std::thread thread_;
};

} // namespace velmo::mix
