#include "web/server.h"

#include "core/error.h"
#include "core/log.h"
#include "web/control_handlers.h"
#include "web/routes.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <strings.h>
#include <unordered_set>
#include <sys/resource.h>
#include <unistd.h>

namespace velmo::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using namespace std::chrono_literals;

// A request head must arrive whole within this time, an idle keep-alive
// connection is closed after it.
constexpr auto kHeadTimeout = 10s;
// Between two pieces of a body.
constexpr auto kBodyTimeout = 60s;
constexpr uint64_t kBodyLimit = 1u << 20;
// The file may be 2 GiB; the form around it gets a little more.
constexpr uint64_t kUploadLimit = (uint64_t{2} << 30) + (1u << 20);
constexpr size_t kUploadBlock = 64 * 1024;
constexpr size_t kHeadLimit = 16 * 1024;
// The most a connection's read buffer holds: a head, or a body passing
// through in pieces. Nothing a client sends makes it larger.
constexpr size_t kBufferLimit = 64 * 1024;
// A body left unread by an early answer is read and dropped up to here,
// so the client reads the answer instead of a reset for its unsent rest.
constexpr size_t kDrainLimit = 1u << 20;
constexpr auto kDrainTimeout = 5s;
constexpr size_t kDefaultConnections = 256;
// Out of descriptors: accepting pauses, longer each time, until one is had.
constexpr auto kPauseFirst = 100ms;
constexpr auto kPauseMost = 1s;
// A pausing episode is logged at most this often.
constexpr auto kPauseLogEvery = 60s;
// A stream writing without progress this long counts as stalled when a
// connection must be closed to make room.
constexpr auto kStalledAfter = 1s;
// Browsers opening their streams together share one opening snapshot
// while nothing was published since it was taken, up to this age.
constexpr auto kOpeningReuse = 1s;
// Event texts are shared, but browsers that stopped reading at different
// moments hold different ones (openings taken at different states, queue
// lists between edits). Past this many bytes of distinct texts held, the
// streams that take nothing are closed, however many there are.
constexpr size_t kStreamsHold = 16u << 20;
constexpr auto kHoldCheckEvery = 20ms;
// Under that pressure a stream counts as stalled much sooner.
constexpr auto kStalledUnderPressure = 100ms;

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "host:port", lower-cased, with the default port filled in.
std::string authority(std::string_view hostPort, std::string_view defaultPort) {
    std::string h = lower(hostPort);
    const size_t bracket = h.rfind(']');
    // The search starts at the closing bracket so that the colons of an IPv6 address aren't taken
    // for a port: "[::1]" becomes "[::1]:80".
    if (h.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) {
        h += ':';
        h += defaultPort;
    }
    return h;
}

std::string originAuthority(std::string_view origin) {
    const size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string scheme = lower(origin.substr(0, sep));
    std::string_view rest = origin.substr(sep + 3);
    return authority(rest.substr(0, rest.find('/')), scheme == "https" ? "443" : "80");
}

// A browser names the page that sent a request in Origin; a page served by
// anyone else must not drive the player or delete playlists.
bool crossOrigin(const Request& r) {
    if (r.method != "POST" && r.method != "DELETE") return false;
    const std::string origin = r.header("origin");
    if (origin.empty()) return false;
    return originAuthority(origin) != authority(r.header("host"), "80");
}

Response internalError(const std::exception& e) { return Response::text(500, e.what()); }

template <class Fn>
Response answer(Fn&& fn) {
    try {
        return fn();
    } catch (const HttpError& e) {
        return e.response();
    } catch (const std::exception& e) {
        return internalError(e);
    }
}


// What a connection is doing, as the cap sees it when it must close one.
enum class ConnState { Head, Working, Events, Draining };

// A connection as the server's registry sees it. Every field is read and
// written on the I/O thread only.
class ConnBase {
public:
    virtual ~ConnBase() = default;
    // Closes the connection to make room for another.
    virtual void evict() = 0;
    // The stream's opening events, shared with every browser that opened
    // at the same state.
    virtual void openWith(const Message& status, const Message& lyrics) = 0;
    // Every event text the connection holds, written or queued.
    virtual void forEachHeld(const std::function<void(const Message&)>& fn) const = 0;

    ConnState state = ConnState::Head;
    Clock::time_point since = Clock::now();  // of the state
    bool closing = false;
    bool writing = false;  // an event stream's write is outstanding
    Clock::time_point progress = Clock::now();  // its last byte taken
    uint64_t subscribedAt = 0;  // the hub's generation once subscribed
    std::list<std::weak_ptr<ConnBase>>::iterator slot;

    bool stalled(Clock::time_point now) const { return writing && now - progress >= kStalledAfter; }
};

// The host name this device answers to besides its addresses.
std::string ownHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

size_t defaultConnectionCap() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kDefaultConnections;
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 2), 8, kDefaultConnections);
}

const Message& eventsHead() {
    static const Message m = std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
    return m;
}

const Message& heartbeatText() {
    static const Message m = std::make_shared<const std::string>(": heartbeat\n\n");
    return m;
}

bool outOfResources(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

} // namespace

class httpServer::Impl {
public:
    Impl(control::Control& ctl, sseHub& hub, int port, httpLimits limits)
        : ctl(ctl), hub(hub), wantPort(port), limits(limits), ownName(ownHostName()) {}

    control::Control& ctl;
    sseHub& hub;
    int wantPort;
    httpLimits limits;
    const std::string ownName;
    size_t maxConns = kDefaultConnections;

    // Declared before the I/O context: the connections its handlers still
    // hold leave the registry as the context is destroyed.
    std::mutex regMu;
    std::list<std::weak_ptr<ConnBase>> reg;
    std::atomic<size_t> open{0};

    net::io_context ioc{1};
    std::optional<tcp::acceptor> acceptor;
    net::steady_timer pauseTimer{ioc};
    std::atomic<int> boundPort{0};
    std::chrono::milliseconds heartbeat = 15s;

    // Accept pauses (I/O thread).
    std::chrono::milliseconds pause{0};
    bool pausing = false;
    bool pauseLogged = false;
    std::optional<Clock::time_point> lastPauseLog;

    // The shared opening snapshot (I/O thread).
    struct Opening {
        uint64_t generation;
        Clock::time_point at;
        Message status, lyrics;
    };
    std::optional<Opening> opening;
    std::optional<Clock::time_point> heldChecked;
    bool openingBusy = false;
    std::vector<std::weak_ptr<ConnBase>> openingWaiters;

    void accept();
    void accepted(tcp::socket sock);
    void pauseAccepting(const beast::error_code& ec);
    void refuse(tcp::socket& sock);

    void enroll(const std::shared_ptr<ConnBase>& c) {
        std::lock_guard<std::mutex> g(regMu);
        c->slot = reg.insert(reg.end(), c);
    }
    // From any thread: a connection's last owner may be a job.
    void withdraw(std::list<std::weak_ptr<ConnBase>>::iterator slot) {
        std::lock_guard<std::mutex> g(regMu);
        reg.erase(slot);
    }
    // Strong references taken under the lock and released after it: a
    // connection whose last owner is this list leaves the registry itself.
    std::vector<std::shared_ptr<ConnBase>> live() {
        std::vector<std::shared_ptr<ConnBase>> out;
        std::lock_guard<std::mutex> g(regMu);
        out.reserve(reg.size());
        for (const auto& w : reg)
            if (auto c = w.lock(); c && !c->closing) out.push_back(std::move(c));
        return out;
    }

    // The connection to close for a new one: one done with its answer, the
    // oldest waiting for a request, else the longest stalled stream.
    static std::shared_ptr<ConnBase> victim(const std::vector<std::shared_ptr<ConnBase>>& conns) {
        const auto now = Clock::now();
        auto rank = [&](const ConnBase& c) -> int {
            if (c.state == ConnState::Draining) return 0;
            if (c.state == ConnState::Head) return 1;
            if (c.state == ConnState::Events && c.stalled(now)) return 2;
            return -1;
        };
        std::shared_ptr<ConnBase> best;
        for (const auto& c : conns) {
            const int r = rank(*c);
            if (r < 0) continue;
            if (!best || r < rank(*best) ||
                (r == rank(*best) && (r == 2 ? c->progress < best->progress : c->since < best->since)))
                best = c;
        }
        return best;
    }

    // Room for one more event stream: the longest stalled one goes, else
    // the oldest.
    void makeRoomForStream() {
        auto conns = live();
        std::shared_ptr<ConnBase> stalledMost, oldest;
        size_t streams = 0;
        const auto now = Clock::now();
        for (const auto& c : conns) {
            if (c->state != ConnState::Events) continue;
            ++streams;
            if (c->stalled(now) && (!stalledMost || c->progress < stalledMost->progress)) stalledMost = c;
            if (!oldest || c->since < oldest->since) oldest = c;
        }
        if (streams < limits.maxEventStreams) return;
        if (auto v = stalledMost ? stalledMost : oldest) v->evict();
    }

    void requestOpening(const std::shared_ptr<ConnBase>& c) {
        if (opening && opening->generation == c->subscribedAt && Clock::now() - opening->at < kOpeningReuse)
            return c->openWith(opening->status, opening->lyrics);
        openingWaiters.push_back(c);
        if (!openingBusy) takeOpening();
    }

    void takeOpening() {
        openingBusy = true;
        ctl.jobs().post([this] {
            const uint64_t generation = hub.generation();
            Message status, lyrics;
            std::string failure;
            try {
                EventsOpening o = eventsOpening(ctl);
                status = std::make_shared<const std::string>(std::move(o.status));
                lyrics = std::make_shared<const std::string>(std::move(o.lyrics));
            } catch (const std::exception& e) {
                failure = e.what();
            }
            net::post(ioc, [this, generation, status, lyrics, failure] {
                openingTaken(generation, status, lyrics, failure);
            });
        });
    }

    // The distinct event texts the streams hold, counted once each; past
    // the bound the streams that take nothing are closed.
    void boundHeld(bool now = false) {
        const auto t = Clock::now();
        if (!now && heldChecked && t - *heldChecked < kHoldCheckEvery) return;
        heldChecked = t;
        auto conns = live();
        std::unordered_set<const std::string*> seen;
        size_t held = 0;
        for (const auto& c : conns)
            c->forEachHeld([&](const Message& m) {
                if (seen.insert(m.get()).second) held += m->size();
            });
        if (held <= kStreamsHold) return;
        for (const auto& c : conns)
            if (c->state == ConnState::Events && c->writing && t - c->progress >= kStalledUnderPressure) c->evict();
    }

    void openingTaken(uint64_t generation, const Message& status, const Message& lyrics,
                      const std::string& failure) {
        openingBusy = false;
        auto waiters = std::move(openingWaiters);
        openingWaiters.clear();
        if (!status) {
            logWarn("http: event stream: {}", failure);
            for (auto& w : waiters)
                if (auto c = w.lock()) c->evict();
            return;
        }
        opening = Opening{generation, Clock::now(), status, lyrics};
        boundHeld(true);
        for (auto& w : waiters) {
            auto c = w.lock();
            if (!c || c->closing) continue;
            // Subscribed after something was published that the snapshot
            // may lack: it needs a newer one.
            if (c->subscribedAt > generation) openingWaiters.push_back(c);
            else c->openWith(status, lyrics);
        }
        if (!openingWaiters.empty()) takeOpening();
    }
};

namespace {

class Session : public ConnBase, public std::enable_shared_from_this<Session> {
public:
    Session(httpServer::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) { ++srv_.open; }
    ~Session() override {
        if (sub_) srv_.hub.unsubscribe(sub_);
        if (reader_) {
            // A body that never arrived whole; its reader cleans up off this thread.
            auto r = std::shared_ptr<BodyReader>(std::move(reader_));
            srv_.ctl.jobs().post([r] { r->abandon(); });
        }
        if (enrolled_) srv_.withdraw(slot);
        --srv_.open;
    }

    void start() {
        srv_.enroll(self());
        enrolled_ = true;
        readHead();
    }

    void evict() override { close(); }

    void forEachHeld(const std::function<void(const Message&)>& fn) const override {
        for (const Message& m : writing_) fn(m);
        for (const Message& m : pending_) fn(m);
        if (sub_)
            for (const Message& m : sub_->peek()) fn(m);
    }

    void openWith(const Message& status, const Message& lyrics) override {
        // The browser may have left while the snapshot was taken.
        if (closing) return;
        pending_.push_front(lyrics);
        pending_.push_front(status);
        pending_.push_front(eventsHead());
        opened_ = true;
        armHeartbeat();
        pump();
    }

private:
    httpServer::Impl& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_{kBufferLimit};
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::buffer_body>> upload_;
    std::unique_ptr<BodyReader> reader_;
    std::vector<char> block_;
    Request req_;
    bool keepAlive_ = false;
    bool headOnly_ = false;  // a HEAD request: the answer carries no body
    bool bodyLeft_ = false;  // part of the request body is still unread
    bool enrolled_ = false;
    size_t drained_ = 0;

    // Event stream state.
    std::shared_ptr<Subscriber> sub_;
    std::optional<net::steady_timer> heartbeat_;
    std::deque<Message> pending_;  // written next, after what is being written
    std::vector<Message> writing_;
    std::optional<beast::buffers_suffix<std::vector<net::const_buffer>>> unsent_;
    bool opened_ = false;
    bool heartbeatDue_ = false;
    std::atomic<bool> wakeQueued_{false};
    std::array<char, 256> sink_{};

    std::shared_ptr<Session> self() { return shared_from_this(); }

    void enter(ConnState s) {
        state = s;
        since = Clock::now();
    }

    void readHead() {
        enter(ConnState::Head);
        buf_.max_size(kBufferLimit);
        if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection holds no buffer
        head_.emplace();
        head_->header_limit(kHeadLimit);
        // Each route sets its own limit once the head is known.
        head_->body_limit(boost::none);
        body_.reset();
        upload_.reset();
        stream_.expires_after(kHeadTimeout);
        http::async_read_header(stream_, buf_, *head_, [s = self()](beast::error_code ec, size_t) {
            s->onHead(ec);
        });
    }

    // A chunked body passes through a buffer no larger than the longest
    // line allowed, so a chunk-size line or trailer that never ends is
    // refused once it fills it.
    template <class Parser>
    void boundLines(const Parser& p) {
        if (p.chunked()) buf_.max_size(std::max(buf_.size(), srv_.limits.lineLimit));
    }

    void onHead(beast::error_code ec) {
        if (ec) return close();
        enter(ConnState::Working);
        const auto& h = head_->get();
        req_ = Request{};
        req_.method = std::string(h.method_string());
        req_.target = std::string(h.target());
        splitTarget(req_);
        for (const auto& f : h) req_.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
        keepAlive_ = h.keep_alive();
        bodyLeft_ = !head_->is_done();
        // HEAD is answered as GET is, without the body.
        headOnly_ = h.method() == http::verb::head;
        if (headOnly_) req_.method = "GET";

        if (!hostAllowed(req_.header("host"), srv_.ownName))
            return reply(Response::text(421, "misdirected request: unknown host"));
        if (crossOrigin(req_)) return reply(Response::text(403, "cross-origin request refused"));
        const Route* route = matchRoute(req_.path);
        if (!route) return reply(Response::text(404, "404 page not found"));
        switch (route->kind) {
        case RouteKind::Events:
            if (headOnly_) {
                Response r;
                r.contentType = "text/event-stream";
                r.headers = {{"Cache-Control", "no-cache"}, {"Access-Control-Allow-Origin", "*"}};
                return reply(std::move(r));
            }
            return startEvents();
        case RouteKind::Stream: return startUpload(*route);
        default: return readBody(*route);
        }
    }

    bool expectsContinue() const {
        const std::string e = req_.header("expect");
        return strcasecmp(e.c_str(), "100-continue") == 0;
    }

    // Tells a client that waits for leave to send its body to go ahead.
    template <class Next>
    void continueThen(Next next) {
        if (!expectsContinue()) return next();
        // Shared with the completion handler, since the buffer must outlive the write.
        auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        net::async_write(stream_, net::buffer(*text),
                         [s = self(), text, next](beast::error_code ec, size_t) {
                             if (ec) return s->close();
                             next();
                         });
    }

    void readBody(const Route& route) {
        const auto len = head_->content_length();
        if (len && *len > kBodyLimit) return reply(Response::text(413, "request body too large"));
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(kBodyLimit);
        boundLines(*body_);
        continueThen([s = self(), &route] {
            s->stream_.expires_after(kBodyTimeout);
            http::async_read(s->stream_, s->buf_, *s->body_, [s, &route](beast::error_code ec, size_t) {
                if (ec == http::error::body_limit) return s->reply(Response::text(413, "request body too large"));
                if (ec == http::error::buffer_overflow) return s->reply(Response::text(400, "chunk line too long"));
                if (ec) return s->close();
                s->bodyLeft_ = false;
                s->req_.body = std::move(s->body_->get().body());
                s->dispatch(route);
            });
        });
    }

    void dispatch(const Route& route) {
        // Quick handlers run right here, so no other connection is served until they return.
        if (route.kind == RouteKind::Quick) {
            Response r = answer([&] { return route.handler(srv_.ctl, req_); });
            return reply(std::move(r));
        }
        // The job uses req_ while no read is pending, and the response is posted back because the
        // stream belongs to the loop's thread. Exceptions have become responses by then.
        auto s = self();
        srv_.ctl.jobs().post([s, h = route.handler] {
            auto r = std::make_shared<Response>(answer([&] { return h(s->srv_.ctl, s->req_); }));
            net::post(s->srv_.ioc, [s, r] { s->reply(std::move(*r)); });
        });
    }

    template <class Body>
    void fill(http::response<Body>& res, const Response& r) {
        res.set(http::field::server, "velmo");
        if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
        for (const auto& [k, v] : r.headers) res.set(k, v);
        res.keep_alive(keepAlive_);
    }

    void reply(Response r) {
        if (closing) return;
        // An unread body would be taken for the next request.
        if (bodyLeft_) keepAlive_ = false;
        enter(ConnState::Working);
        stream_.expires_after(kBodyTimeout);
        auto done = [s = self()](beast::error_code ec) {
            if (ec) return s->close();
            if (s->keepAlive_) return s->readHead();
            if (s->bodyLeft_) return s->drain();
            s->close();
        };
        if (headOnly_) {
            auto sp = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status), 11);
            fill(*sp, r);
            if (r.status != 204 && r.status >= 200) sp->content_length(r.body.size());
            http::async_write(stream_, *sp, [sp, done](beast::error_code ec, size_t) { done(ec); });
            return;
        }
        auto sp = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
        fill(*sp, r);
        sp->body() = std::move(r.body);
        sp->prepare_payload();
        http::async_write(stream_, *sp, [sp, done](beast::error_code ec, size_t) { done(ec); });
    }

    // The answer is out and part of the body was never read: say so with
    // the end of the sending side, then read and drop what still comes (up
    // to a bound), so closing does not reset the connection under an
    // answer the client has not read yet.
    void drain() {
        enter(ConnState::Draining);
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        drained_ = buf_.size();
        buf_.consume(buf_.size());
        buf_.max_size(kBufferLimit);
        stream_.expires_after(kDrainTimeout);
        drainSome();
    }

    void drainSome() {
        if (drained_ >= kDrainLimit) return close();
        stream_.async_read_some(buf_.prepare(16 * 1024), [s = self()](beast::error_code ec, size_t n) {
            s->buf_.commit(n);
            s->buf_.consume(s->buf_.size());
            s->drained_ += n;
            if (ec) return s->close();
            s->drainSome();
        });
    }

    void close() {
        if (closing) return;
        closing = true;
        // What is not being written goes at once; what is, once the
        // write's cancellation is in.
        pending_.clear();
        if (heartbeat_) heartbeat_->cancel();
        if (sub_) {
            srv_.hub.unsubscribe(sub_);
            sub_.reset();
        }
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // --- uploads

    void startUpload(const Route& route) {
        const auto len = head_->content_length();
        if (len && *len > kUploadLimit) return reply(Response::text(413, "upload larger than 2 GiB"));
        auto s = self();
        srv_.ctl.jobs().post([s, h = route.stream] {
            std::variant<Response, std::unique_ptr<BodyReader>> v;
            try {
                v = h(s->srv_.ctl, s->req_);
            } catch (const HttpError& e) {
                v = e.response();
            } catch (const std::exception& e) {
                v = internalError(e);
            }
            auto vp = std::make_shared<decltype(v)>(std::move(v));
            net::post(s->srv_.ioc, [s, vp] {
                if (auto* r = std::get_if<Response>(vp.get())) return s->reply(std::move(*r));
                s->reader_ = std::move(std::get<std::unique_ptr<BodyReader>>(*vp));
                if (s->closing) return s->abandonUpload();
                s->upload_.emplace(std::move(*s->head_));
                s->head_.reset();
                s->upload_->body_limit(kUploadLimit);
                s->boundLines(*s->upload_);
                s->block_.resize(kUploadBlock);
                s->continueThen([s] { s->readUploadBlock(); });
            });
        });
    }

    void readUploadBlock() {
        auto& body = upload_->get().body();
        body.data = block_.data();
        body.size = block_.size();
        stream_.expires_after(kBodyTimeout);
        http::async_read(stream_, buf_, *upload_, [s = self()](beast::error_code ec, size_t) {
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
                s->abandonUpload();
                return s->reply(ec == http::error::body_limit ? Response::text(413, "upload larger than 2 GiB")
                                                               : Response::text(400, "chunk line too long"));
            }
            if (ec) {
                s->abandonUpload();
                return s->close();
            }
            const size_t n = s->block_.size() - s->upload_->get().body().size;
            const bool done = s->upload_->is_done();
            if (done) s->bodyLeft_ = false;
            s->feedUpload(n, done);
        });
    }

    void abandonUpload() {
        if (!reader_) return;
        // The shared_ptr makes the lambda copyable, and the move leaves reader_ null, so the
        // destructor doesn't abandon the same reader again.
        auto r = std::shared_ptr<BodyReader>(std::move(reader_));
        srv_.ctl.jobs().post([r] { r->abandon(); });
    }

    // The block goes to the disk on the job pool; the next is read only
    // once it is written, so one block of memory serves the whole upload.
    void feedUpload(size_t n, bool done) {
        auto s = self();
        BodyReader* reader = reader_.get();
        srv_.ctl.jobs().post([s, reader, n, done] {
            std::optional<Response> r;
            bool failed = false;
            try {
                if (n) reader->write(std::string_view(s->block_.data(), n));
                if (done) r = reader->finish();
            } catch (const HttpError& e) {
                r = e.response();
                failed = true;
            } catch (const std::exception& e) {
                r = internalError(e);
                failed = true;
            }
            if (failed) reader->abandon();
            auto rp = std::make_shared<std::optional<Response>>(std::move(r));
            net::post(s->srv_.ioc, [s, rp, done, failed] {
                if (failed || done) {
                    s->reader_.reset();
                    return s->reply(std::move(**rp));
                }
                s->readUploadBlock();
            });
        });
    }

    // --- event stream

    void startEvents() {
        head_.reset();
        stream_.expires_never();
        srv_.makeRoomForStream();
        enter(ConnState::Events);
        std::weak_ptr<Session> weak = self();
        // Subscribed before the opening snapshot is taken, so nothing
        // published meanwhile is lost.
        sub_ = srv_.hub.subscribe([weak, this] {
            if (wakeQueued_.exchange(true)) return;
            net::post(srv_.ioc, [weak] {
                if (auto s = weak.lock()) {
                    s->wakeQueued_ = false;
                    s->pump();
                }
            });
        });
        subscribedAt = srv_.hub.generation();
        watchForClose();
        srv_.requestOpening(self());
    }

    // The browser never sends anything more: a finished read means it went away.
    void watchForClose() {
        stream_.socket().async_read_some(net::buffer(sink_), [s = self()](beast::error_code ec, size_t) {
            if (ec || s->closing) return s->close();
            s->watchForClose();
        });
    }

    void armHeartbeat() {
        if (closing) return;
        if (!heartbeat_) heartbeat_.emplace(srv_.ioc);
        heartbeat_->expires_after(srv_.heartbeat);
        heartbeat_->async_wait([s = self()](beast::error_code ec) {
            if (ec || s->closing) return;
            s->heartbeatDue_ = true;
            s->pump();
            s->armHeartbeat();
        });
    }

    // What is queued goes out as the shared texts themselves: a browser
    // that does not read holds references, never copies.
    void pump() {
        if (closing || !opened_ || writing || !sub_) return;
        for (Message& m : sub_->take()) pending_.push_back(std::move(m));
        if (heartbeatDue_) {
            pending_.push_back(heartbeatText());
            heartbeatDue_ = false;
        }
        if (pending_.empty()) return;
        writing_.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
        std::vector<net::const_buffer> bufs;
        bufs.reserve(writing_.size());
        for (const Message& m : writing_) bufs.emplace_back(m->data(), m->size());
        unsent_.emplace(std::move(bufs));
        writing = true;
        progress = Clock::now();
        writeSome();
        srv_.boundHeld();
    }

    // Each piece must be taken within the stall bound, or the browser is
    // gone for all purposes and the stream is closed.
    void writeSome() {
        stream_.expires_after(srv_.limits.streamStall);
        stream_.async_write_some(*unsent_, [s = self()](beast::error_code ec, size_t n) {
            if (ec) {
                s->writing = false;
                s->unsent_.reset();
                s->writing_.clear();
                return s->close();
            }
            s->progress = Clock::now();
            s->unsent_->consume(n);
            if (beast::buffer_bytes(*s->unsent_) > 0) return s->writeSome();
            s->writing = false;
            s->unsent_.reset();
            s->writing_.clear();
            s->pump();
        });
    }
};

} // namespace

void httpServer::Impl::accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            if (pausing) {
                pausing = false;
                pause = {};
                if (pauseLogged) logf("http: accept: accepting again");
                pauseLogged = false;
            }
            try {
                accepted(std::move(sock));
            } catch (const std::exception& e) {
                logWarn("http: connection: {}", e.what());
            }
        } else if (outOfResources(ec)) {
            return pauseAccepting(ec);
        } else {
            // The connection is lost (reset before it was taken, ...); the
            // server goes on.
            logWarn("http: accept: {}", ec.message());
        }
        accept();
    });
}

void httpServer::Impl::accepted(tcp::socket sock) {
    {
        auto conns = live();
        if (conns.size() >= maxConns) {
            auto v = victim(conns);
            if (!v) return refuse(sock);
            v->evict();
        }
    }
    auto s = std::make_shared<Session>(*this, std::move(sock));
    s->start();
}

// Every connection is busy with a request: the new one is told so at once
// rather than left waiting.
void httpServer::Impl::refuse(tcp::socket& sock) {
    static const std::string text =
        "HTTP/1.1 503 Service Unavailable\r\nServer: velmo\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
    beast::error_code ec;
    sock.non_blocking(true, ec);
    sock.write_some(net::buffer(text), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

// Out of descriptors (or kernel memory): retrying at once would spin and
// fill the log. Accepting pauses, longer each time up to a second, and the
// episode is logged once; connections meanwhile wait in the listen queue.
void httpServer::Impl::pauseAccepting(const beast::error_code& ec) {
    const auto now = Clock::now();
    if (!pausing) {
        pausing = true;
        if (!lastPauseLog || now - *lastPauseLog >= kPauseLogEvery) {
            logWarn("http: accept: {}; pausing", ec.message());
            lastPauseLog = now;
            pauseLogged = true;
        }
    }
    pause = pause.count() == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kPauseFirst)
                               : std::min<std::chrono::milliseconds>(pause * 2, kPauseMost);
    pauseTimer.expires_after(pause);
    pauseTimer.async_wait([this](beast::error_code e) {
        if (e) return;
        accept();
    });
}

httpServer::httpServer(control::Control& ctl, sseHub& hub, int port, httpLimits limits)
    : impl_(std::make_unique<Impl>(ctl, hub, port, limits)) {}

// stop only tells the loop to return; a thread inside serve must have left it before the object
// goes.
httpServer::~httpServer() { stop(); }

void httpServer::listen() {
    beast::error_code ec;
    tcp::acceptor a(impl_->ioc);
    const tcp::endpoint ep(net::ip::tcp::v6(), static_cast<unsigned short>(impl_->wantPort));
    auto fail = [&](const char* what) {
        throw Error(fmt::format("listen tcp :{}: {}: {}", impl_->wantPort, what, ec.message()));
    };
    a.open(ep.protocol(), ec);
    tcp::endpoint bindTo = ep;
    if (ec) {
        // No IPv6 here: every IPv4 interface then.
        bindTo = tcp::endpoint(net::ip::tcp::v4(), static_cast<unsigned short>(impl_->wantPort));
        ec = {};
        a.open(bindTo.protocol(), ec);
        if (ec) fail("socket");
    } else {
        a.set_option(net::ip::v6_only(false), ec);
        ec = {};
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(bindTo, ec);
    if (ec) fail("bind");
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    impl_->boundPort = a.local_endpoint().port();
    impl_->maxConns = impl_->limits.maxConnections ? impl_->limits.maxConnections : defaultConnectionCap();
    impl_->acceptor.emplace(std::move(a));
}

// Takes effect when a session next arms its timer. The field isn't atomic, so set it before serve
// starts.
void httpServer::setHeartbeat(std::chrono::milliseconds every) { impl_->heartbeat = every; }

int httpServer::port() const { return impl_->boundPort; }

size_t httpServer::connections() const { return impl_->open; }

size_t httpServer::maxConnections() const { return impl_->maxConns; }

// A handler that throws (out of memory, a library's surprise) loses its
// own connection at most: the server logs it and serves on.
void httpServer::serve() {
    if (!impl_->acceptor) return;
    impl_->accept();
    for (;;) {
        try {
            impl_->ioc.run();
            return;
        } catch (const std::exception& e) {
            logErr("http: {}; serving on", e.what());
        } catch (...) {
            logErr("http: unknown exception; serving on");
        }
    }
}

// May be called from another thread. Work still queued isn't run, and since nothing restarts the
// context, a later serve would return at once.
void httpServer::stop() { impl_->ioc.stop(); }

void httpServer::run() {
    try {
        listen();
    } catch (const std::exception& e) {
        logWarn("http: {}", e.what());
        return;
    }
    logf("http: listening on :{}", port());
    serve();
}

} // namespace velmo::web
