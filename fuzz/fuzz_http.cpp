// The web remote's request handling without a socket: the bytes one client
// sends on one connection, read with the server's parser settings (head
// limit, body limits, chunked bodies, keep-alive, several requests in a
// row), each request built as the server builds it, routed through the
// route table and answered by the real handlers, and the answer written
// as the server writes it. The control layer has no command queue (every
// command is dropped, so no walk of a folder is ever started) and a
// private settings, cache and data folder with a small music root, a
// playlist and a cover; whatever an input changes in them is put back
// before the next input.
#include "control/control.h"
#include "core/files.h"
#include "core/settings.h"
#include "fuzz_text.h"
#include "library/library.h"
#include "service/service.h"
#include "web/control_handlers.h"
#include "web/routes.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace fs = std::filesystem;

using namespace velmo;

namespace {

// The server's limits (src/web/server.cpp).
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 1u << 20;
constexpr uint64_t kUploadLimit = (uint64_t{2} << 30) + (1u << 20);
constexpr size_t kUploadBlock = 64 * 1024;
// Requests read from one input; keeps a pipelined input quick.
constexpr int kMaxRequests = 16;

// The client's bytes, handed out as a socket would: at most `piece` bytes a
// read, then end of stream.
class InputStream {
public:
    InputStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (data_.empty()) {
            ec = net::error::eof;
            return 0;
        }
        const size_t n = net::buffer_copy(buffers, net::buffer(data_.data(), std::min(data_.size(), piece_)));
        data_.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    std::string_view data_;
    size_t piece_;
};

// Where the answers go: counted, not kept.
struct NullStream {
    size_t written = 0;
    template <class Buffers>
    size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        const size_t n = net::buffer_size(buffers);
        written += n;
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        return write_some(buffers, ec);
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <class Fn>
web::Response answer(Fn&& fn) {
    try {
        return fn();
    } catch (const web::HttpError& e) {
        return e.response();
    } catch (const std::exception& e) {
        return web::Response::text(500, e.what());
    }
}

// A file's identity for "did this input change it".
struct Stamp {
    bool exists = false;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

struct World {
    std::string root;
    Settings settings;
    service::dbusService svc{&settings};
    JobPool pool{"fuzz", 1};
    control::Control ctl{svc, pool};

    std::string music() const { return root + "/music"; }
    std::string uploads() const { return root + "/uploads"; }
    std::string playlists() const { return root + "/playlists"; }
    std::string config() const { return root + "/config"; }
    std::string cache() const { return root + "/cache"; }
    std::string data() const { return root + "/data"; }
    std::string db() const { return data() + "/zq.orvane/velmo/library.db"; }

    explicit World(std::string dir) : root(std::move(dir)) {
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        settings = defaultSettings();
        settings.MusicPaths = {{music(), "local", "Music"}};
        settings.UploadPath = uploads();
        settings.PlaylistPath = playlists();
        makeDirs(music() + "/Album", 0755);
        writeFileAtomic(music() + "/one.mp3", std::string(64, '\xff'), 0644);
        writeFileAtomic(music() + "/Album/two.flac", "fLaC", 0644);
        writeFileAtomic(music() + "/notes.txt", "not a track\n", 0644);
        writeFileAtomic(joinArt("cover.png"), "\x89PNG\r\n\x1a\n", 0644);
        svc.stTitle = "Two";
        svc.stArtist = "Someone";
        svc.stDuration = 183000;
        svc.stQueuePaths = {music() + "/one.mp3", music() + "/Album/two.flac"};
        reset();
        // The library is made once, so that inputs find it as the daemon does.
        pool.waitIdle();
        (void)library::openLibrary();
        dbStamp = stamps();
    }

    std::string joinArt(const std::string& name) const {
        makeDirs(cache() + "/zq.orvane/velmo/art", 0755);
        return cache() + "/zq.orvane/velmo/art/" + name;
    }

    std::array<Stamp, 2> stamps() const { return {stampOf(db()), stampOf(db() + "-wal")}; }
    std::array<Stamp, 2> dbStamp;

    // Puts back whatever the handlers may have changed: uploaded files, the
    // playlist folder, the library.
    void reset() {
        pool.waitIdle();
        std::error_code ec;
        fs::remove_all(uploads(), ec);
        fs::remove_all(cache() + "/zq.orvane/velmo/uploads", ec);
        fs::remove_all(playlists(), ec);
        makeDirs(playlists(), 0755);
        writeFileAtomic(playlists() + "/Trip.m3u", "#EXTM3U\none.mp3\nAlbum/two.flac\n", 0644);
        if (stamps() != dbStamp) {
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db() + suffix, ec);
            (void)library::openLibrary();
            dbStamp = stamps();
        }
    }
};

World* gWorld;
// VELMO_FUZZ_TRACE set: each answer's status on standard error, to see what
// a seed reaches (fuzz_http SEED...).
bool gTrace = false;

void reply(NullStream& out, web::Response r, bool keepAlive) {
    if (gTrace) std::fprintf(stderr, "-> %d %.60s\n", r.status, r.body.c_str());
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::server, "velmo");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    beast::error_code ec;
    http::write(out, res, ec);
    VELMO_FUZZ_CHECK(!ec);
}

// One connection's requests, as the server's session reads them. false:
// the connection ends.
bool serveOne(InputStream& in, beast::flat_buffer& buf, NullStream& out, control::Control& ctl) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(in, buf, head, ec);
    if (ec) return false;

    const auto& h = head.get();
    web::Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    web::splitTarget(req);
    for (const auto& f : h) req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    bool keepAlive = h.keep_alive();
    if (gTrace) std::fprintf(stderr, "%s %.80s\n", req.method.c_str(), req.target.c_str());

    const web::Route* route = web::matchRoute(req.path);
    if (!route) {
        reply(out, web::Response::text(404, "404 page not found"), keepAlive);
        return keepAlive;
    }
    switch (route->kind) {
    case web::RouteKind::Events: {
        // The stream itself needs the server; its opening is made here.
        const web::EventsOpening o = web::eventsOpening(ctl);
        VELMO_FUZZ_CHECK(!o.status.empty());
        return false;
    }
    case web::RouteKind::Stream: {
        const auto len = head.content_length();
        if (len && *len > kUploadLimit) {
            reply(out, web::Response::text(413, "upload larger than 2 GiB"), false);
            return false;
        }
        std::variant<web::Response, std::unique_ptr<web::BodyReader>> v;
        try {
            v = route->stream(ctl, req);
        } catch (const web::HttpError& e) {
            v = e.response();
        } catch (const std::exception& e) {
            v = web::Response::text(500, e.what());
        }
        if (auto* r = std::get_if<web::Response>(&v)) {
            reply(out, std::move(*r), false);
            return false;
        }
        std::unique_ptr<web::BodyReader> reader = std::move(std::get<std::unique_ptr<web::BodyReader>>(v));
        http::request_parser<http::buffer_body> up(std::move(head));
        up.body_limit(kUploadLimit);
        std::vector<char> block(kUploadBlock);
        for (;;) {
            auto& body = up.get().body();
            body.data = block.data();
            body.size = block.size();
            http::read(in, buf, up, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::body_limit) {
                reader->abandon();
                reply(out, web::Response::text(413, "upload larger than 2 GiB"), false);
                return false;
            }
            if (ec) {
                reader->abandon();
                return false;
            }
            const size_t n = block.size() - up.get().body().size;
            const bool done = up.is_done();
            std::optional<web::Response> r;
            bool failed = false;
            try {
                if (n) reader->write(std::string_view(block.data(), n));
                if (done) r = reader->finish();
            } catch (const web::HttpError& e) {
                r = e.response();
                failed = true;
            } catch (const std::exception& e) {
                r = web::Response::text(500, e.what());
                failed = true;
            }
            if (failed) {
                reader->abandon();
                keepAlive = false;
            }
            if (failed || done) {
                reply(out, std::move(*r), keepAlive);
                return keepAlive;
            }
        }
    }
    default: break;
    }

    const auto len = head.content_length();
    if (len && *len > kBodyLimit) {
        reply(out, web::Response::text(413, "request body too large"), false);
        return false;
    }
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(kBodyLimit);
    http::read(in, buf, body, ec);
    if (ec == http::error::body_limit) {
        reply(out, web::Response::text(413, "request body too large"), false);
        return false;
    }
    if (ec) return false;
    req.body = std::move(body.get().body());
    reply(out, answer([&] { return route->handler(ctl, req); }), keepAlive);
    return keepAlive;
}

// The folder is named the same in every run ("/tmp/velmo-fuzz-http-1", or
// the next one free when several fuzzers run at once), so that an input
// naming a file in it, a seed included, names the same file next time.
std::string claimRoot() {
    for (int slot = 1; slot < 1000; ++slot) {
        const std::string dir = "/tmp/velmo-fuzz-http-" + std::to_string(slot);
        ::mkdir(dir.c_str(), 0700);
        const int fd = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Held (the descriptor stays open) until the process ends.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
            return dir;
        }
        ::close(fd);
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gWorld = new World(claimRoot());
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(gWorld->root, ec);
    });
    gTrace = std::getenv("VELMO_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how the network cuts the bytes: whole, or in
    // pieces of 1 to 255 bytes, as a slow or hostile client sends them.
    if (size < 1) return 0;
    const size_t piece = data[0] ? data[0] : size_t(-1);
    InputStream in(fuzz::asText(data + 1, size - 1), piece);
    beast::flat_buffer buf;
    NullStream out;
    for (int i = 0; i < kMaxRequests && serveOne(in, buf, out, gWorld->ctl); ++i) {
    }
    gWorld->reset();
    return 0;
}
