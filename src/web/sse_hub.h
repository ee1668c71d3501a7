#pragma once
// The web remote's event fan-out: each published event is formatted once
// and handed to every browser's bounded queue without waiting, so no
// publisher ever waits for a browser; a browser that falls 16 messages
// behind misses messages and is never disconnected for it.
#include "service/sinks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::web {

using Message = std::shared_ptr<const std::string>;

class sseHub;

// One browser's queue. The wake callback runs (from the publisher's
// thread, hub lock held) after a message was put in; it must only
// schedule the drain, never write.
class Subscriber {
public:
    static constexpr size_t capacity = 16;

    // Takes every queued message, oldest first; empty when none.
    std::vector<Message> take();
    // The queued messages, left queued (to count what a browser holds).
    std::vector<Message> peek() const;
    bool closed() const;
    size_t dropped() const;

private:
    friend class sseHub;
    mutable std::mutex mu_;
    std::deque<Message> q_;
    bool closed_ = false;
    size_t dropped_ = 0;
    std::function<void()> wake_;
};

class sseHub : public service::WebEventSink {
public:
    // A new queue, already registered.
    std::shared_ptr<Subscriber> subscribe(std::function<void()> wake = {});
    // Deregisters, then closes: no broadcast puts into it afterwards.
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    void broadcast(const std::string& message);
    size_t subscribers() const;
    // Counts broadcasts. A browser that subscribed while it still read the
    // value a snapshot was taken under has missed nothing that snapshot
    // lacks, so the snapshot may open its stream.
    uint64_t generation() const { return generation_.load(); }

    // "event: NAME\ndata: JSON\n\n" with the compact JSON of the value.
    void send(const std::string& event, const json::Value& data) override;
    void sendRaw(const std::string& text) override { broadcast(text); }

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Subscriber>> clients_;
    std::atomic<uint64_t> generation_{0};
};

// The framed event text.
std::string formatEvent(const std::string& event, const std::string& payload);

} // namespace velmo::web
