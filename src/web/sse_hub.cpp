/*
 * Fans one text out to the queue of every current subscriber. send() encodes a value as JSON,
 * frames it and hands it to broadcast(), which queues a shared pointer and wakes the subscriber;
 * take() later empties the queue. Where both locks are held, the hub's comes first.
 */
#include "web/sse_hub.h"

#include <algorithm>

namespace velmo::web {

std::vector<Message> Subscriber::take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Message> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    // Moving left null pointers in q_, so they must go before the lock does.
    q_.clear();
    return out;
}

std::vector<Message> Subscriber::peek() const {
    std::lock_guard<std::mutex> g(mu_);
    return {q_.begin(), q_.end()};
}

bool Subscriber::closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
}

size_t Subscriber::dropped() const {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

std::shared_ptr<Subscriber> sseHub::subscribe(std::function<void()> wake) {
    auto s = std::make_shared<Subscriber>();
    // Set before registration, because broadcast() reads wake_ without the subscriber's lock.
    s->wake_ = std::move(wake);
    std::lock_guard<std::mutex> g(mu_);
    clients_.push_back(s);
    return s;
}

void sseHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    {
        std::lock_guard<std::mutex> g(mu_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), s), clients_.end());
    }
    std::lock_guard<std::mutex> g(s->mu_);
    s->closed_ = true;
    s->q_.clear();
}

void sseHub::broadcast(const std::string& message) {
    // One copy of the text for every browser.
    const auto m = std::make_shared<const std::string>(message);
    std::lock_guard<std::mutex> g(mu_);
    // Raised under the list's lock: a subscriber added earlier is offered this message, one added
    // later already sees the new count.
    ++generation_;
    for (const auto& s : clients_) {
        bool put = false;
        {
            std::lock_guard<std::mutex> sg(s->mu_);
            // With 16 queued, the 17th message is the one lost; the older ones stay.
            if (s->q_.size() < Subscriber::capacity) {
                s->q_.push_back(m);
                put = true;
            } else {
                ++s->dropped_;
            }
        }
        // The queue's lock is released by now, so the callback can call take(); subscribe() or
        // unsubscribe() from it would deadlock on mu_.
        if (put && s->wake_) s->wake_();
    }
}

size_t sseHub::subscribers() const {
    std::lock_guard<std::mutex> g(mu_);
    return clients_.size();
}

std::string formatEvent(const std::string& event, const std::string& payload) {
    return "event: " + event + "\ndata: " + payload + "\n\n";
}

void sseHub::send(const std::string& event, const json::Value& data) {
    std::string payload;
    try {
        payload = json::write(data);
    } catch (...) {
        // An unencodable value goes out with an empty payload, like any other.
        payload.clear();
    }
    broadcast(formatEvent(event, payload));
}

} // namespace velmo::web
