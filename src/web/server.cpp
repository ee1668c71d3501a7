#include "web/server.h"

#include "core/error.h"
#include "core/log.h"
#include "web/control_handlers.h"
#include "web/routes.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <strings.h>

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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "host:port", lower-cased, with the default port filled in.
std::string authority(std::string_view hostPort, std::string_view defaultPort) {
    std::string h = lower(hostPort);
    const size_t bracket = h.rfind(']');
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

} // namespace

class httpServer::Impl {
public:
    Impl(control::Control& ctl, sseHub& hub, int port) : ctl(ctl), hub(hub), wantPort(port) {}

    control::Control& ctl;
    sseHub& hub;
    int wantPort;
    net::io_context ioc{1};
    std::optional<tcp::acceptor> acceptor;
    std::atomic<int> boundPort{0};
    std::atomic<size_t> open{0};
    std::chrono::milliseconds heartbeat = 15s;

    void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(httpServer::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) { ++srv_.open; }
    ~Session() {
        if (sub_) srv_.hub.unsubscribe(sub_);
        if (reader_) {
            // A body that never arrived whole; its reader cleans up off this thread.
            auto r = std::shared_ptr<BodyReader>(std::move(reader_));
            srv_.ctl.jobs().post([r] { r->abandon(); });
        }
        --srv_.open;
    }

    void start() { readHead(); }

private:
    httpServer::Impl& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::buffer_body>> upload_;
    std::unique_ptr<BodyReader> reader_;
    std::vector<char> block_;
    Request req_;
    bool keepAlive_ = false;
    bool closing_ = false;

    // Event stream state.
    std::shared_ptr<Subscriber> sub_;
    std::optional<net::steady_timer> heartbeat_;
    std::string pending_;  // written next, after what is being written
    std::string writing_;
    bool opened_ = false;
    bool busy_ = false;
    std::atomic<bool> wakeQueued_{false};
    std::array<char, 256> sink_{};

    std::shared_ptr<Session> self() { return shared_from_this(); }

    void readHead() {
        head_.emplace();
        head_->header_limit(16 * 1024);
        // Each route sets its own limit once the head is known.
        head_->body_limit(boost::none);
        body_.reset();
        upload_.reset();
        stream_.expires_after(kHeadTimeout);
        http::async_read_header(stream_, buf_, *head_, [s = self()](beast::error_code ec, size_t) {
            s->onHead(ec);
        });
    }

    void onHead(beast::error_code ec) {
        if (ec) return close();
        const auto& h = head_->get();
        req_ = Request{};
        req_.method = std::string(h.method_string());
        req_.target = std::string(h.target());
        splitTarget(req_);
        for (const auto& f : h) req_.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
        keepAlive_ = h.keep_alive();

        if (crossOrigin(req_)) {
            keepAlive_ = false;  // the body is never read
            return reply(Response::text(403, "cross-origin request refused"));
        }
        const Route* route = matchRoute(req_.path);
        if (!route) return reply(Response::text(404, "404 page not found"));
        switch (route->kind) {
        case RouteKind::Events: return startEvents();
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
        auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        net::async_write(stream_, net::buffer(*text),
                         [s = self(), text, next](beast::error_code ec, size_t) {
                             if (ec) return s->close();
                             next();
                         });
    }

    void readBody(const Route& route) {
        const auto len = head_->content_length();
        if (len && *len > kBodyLimit) {
            keepAlive_ = false;
            return reply(Response::text(413, "request body too large"));
        }
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(kBodyLimit);
        continueThen([s = self(), &route] {
            s->stream_.expires_after(kBodyTimeout);
            http::async_read(s->stream_, s->buf_, *s->body_, [s, &route](beast::error_code ec, size_t) {
                if (ec == http::error::body_limit) {
                    s->keepAlive_ = false;
                    return s->reply(Response::text(413, "request body too large"));
                }
                if (ec) return s->close();
                s->req_.body = std::move(s->body_->get().body());
                s->dispatch(route);
            });
        });
    }

    void dispatch(const Route& route) {
        if (route.kind == RouteKind::Quick) {
            Response r = answer([&] { return route.handler(srv_.ctl, req_); });
            return reply(std::move(r));
        }
        auto s = self();
        srv_.ctl.jobs().post([s, h = route.handler] {
            auto r = std::make_shared<Response>(answer([&] { return h(s->srv_.ctl, s->req_); }));
            net::post(s->srv_.ioc, [s, r] { s->reply(std::move(*r)); });
        });
    }

    void reply(Response r) {
        http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
        res.set(http::field::server, "velmo");
        if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
        for (const auto& [k, v] : r.headers) res.set(k, v);
        res.body() = std::move(r.body);
        res.keep_alive(keepAlive_);
        res.prepare_payload();
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(kBodyTimeout);
        http::async_write(stream_, *sp, [s = self(), sp](beast::error_code ec, size_t) {
            if (ec || !s->keepAlive_) return s->close();
            s->readHead();
        });
    }

    void close() {
        if (closing_) return;
        closing_ = true;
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
        if (len && *len > kUploadLimit) {
            keepAlive_ = false;
            return reply(Response::text(413, "upload larger than 2 GiB"));
        }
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
                if (auto* r = std::get_if<Response>(vp.get())) {
                    s->keepAlive_ = false;  // the body stays unread
                    return s->reply(std::move(*r));
                }
                s->reader_ = std::move(std::get<std::unique_ptr<BodyReader>>(*vp));
                s->upload_.emplace(std::move(*s->head_));
                s->head_.reset();
                s->upload_->body_limit(kUploadLimit);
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
            if (ec == http::error::body_limit) {
                s->keepAlive_ = false;
                s->abandonUpload();
                return s->reply(Response::text(413, "upload larger than 2 GiB"));
            }
            if (ec) {
                s->abandonUpload();
                return s->close();
            }
            const size_t n = s->block_.size() - s->upload_->get().body().size;
            const bool done = s->upload_->is_done();
            s->feedUpload(n, done);
        });
    }

    void abandonUpload() {
        if (!reader_) return;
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
                    if (failed) s->keepAlive_ = false;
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
        watchForClose();
        auto s = self();
        srv_.ctl.jobs().post([s] {
            auto opening = std::make_shared<EventsOpening>(eventsOpening(s->srv_.ctl));
            net::post(s->srv_.ioc, [s, opening] {
                s->pending_ =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                    "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
                    opening->status + opening->lyrics + s->pending_;
                s->opened_ = true;
                s->armHeartbeat();
                s->pump();
            });
        });
    }

    // The browser never sends anything more: a finished read means it went away.
    void watchForClose() {
        stream_.socket().async_read_some(net::buffer(sink_), [s = self()](beast::error_code ec, size_t) {
            if (ec || s->closing_) return s->close();
            s->watchForClose();
        });
    }

    void armHeartbeat() {
        if (!heartbeat_) heartbeat_.emplace(srv_.ioc);
        heartbeat_->expires_after(srv_.heartbeat);
        heartbeat_->async_wait([s = self()](beast::error_code ec) {
            if (ec || s->closing_) return;
            s->pending_ += ": heartbeat\n\n";
            s->pump();
            s->armHeartbeat();
        });
    }

    void pump() {
        if (closing_ || !opened_ || busy_ || !sub_) return;
        for (const Message& m : sub_->take()) pending_ += *m;
        if (pending_.empty()) return;
        writing_.swap(pending_);
        pending_.clear();
        busy_ = true;
        net::async_write(stream_.socket(), net::buffer(writing_), [s = self()](beast::error_code ec, size_t) {
            s->busy_ = false;
            s->writing_.clear();
            if (ec) return s->close();
            s->pump();
        });
    }
};

} // namespace

void httpServer::Impl::accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
        if (!ec) {
            std::make_shared<Session>(*this, std::move(sock))->start();
        } else if (ec == net::error::operation_aborted) {
            return;
        } else {
            // Out of descriptors and the like: the connection is lost, the
            // server goes on.
            logWarn("http: accept: {}", ec.message());
        }
        accept();
    });
}

httpServer::httpServer(control::Control& ctl, sseHub& hub, int port)
    : impl_(std::make_unique<Impl>(ctl, hub, port)) {}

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
    impl_->acceptor.emplace(std::move(a));
}

void httpServer::setHeartbeat(std::chrono::milliseconds every) { impl_->heartbeat = every; }

int httpServer::port() const { return impl_->boundPort; }

size_t httpServer::connections() const { return impl_->open; }

void httpServer::serve() {
    if (!impl_->acceptor) return;
    impl_->accept();
    impl_->ioc.run();
}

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
