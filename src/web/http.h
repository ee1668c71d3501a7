#pragma once
// The web remote's requests and answers, free of the HTTP library: the
// handlers are plain functions over these records, so they run on the job
// pool and in unit tests without a socket, and only the server's own
// translation unit sees Beast.
#include "control/control.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // the target's path, percent-decoded
    std::string rawPath; // the target's path as sent
    Fields query;        // decoded ("+" is a space), in order
    Fields headers;      // names lower-cased, in order
    std::string body;    // empty for streamed bodies

    // The first value of a query parameter; "" when absent.
    std::string queryValue(std::string_view name) const;
    // The first value of a header (name in lower case); "" when absent.
    std::string header(std::string_view lowerName) const;
};

struct Response {
    int status = 200;
    std::string contentType;
    Fields headers;  // beyond Content-Type and Content-Length
    std::string body;

    // An error or message answer: the text and a line feed, plain text.
    static Response text(int status, std::string_view message);
    // A JSON answer: the text and a line feed, "application/json".
    static Response json(std::string_view jsonText, int status = 200);
    // 204 with an empty body.
    static Response noContent();
};

// Thrown by handlers and body readers to answer at once.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }
    Response response() const { return Response::text(status_, what()); }

private:
    int status_;
};

// A request body consumed as it arrives instead of being held whole
// (uploads). Every call runs on the job pool, one at a time and in order,
// so it may wait for the disk.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece of the body. Throw HttpError to answer at once; the
    // rest of the body is then not read and abandon() follows.
    virtual void write(std::string_view data) = 0;
    // The whole body arrived: finish and give the answer.
    virtual Response finish() = 0;
    // The body will not arrive whole (the client went away, it was too
    // large, write() threw): leave nothing behind.
    virtual void abandon() noexcept = 0;
};

// Blocking handlers: run on the job pool, never on the I/O thread.
using Handler = Response (*)(control::Control&, const Request&);
// Answers at once (wrong method, nothing configured) or takes the body.
using StreamHandler = std::variant<Response, std::unique_ptr<BodyReader>> (*)(control::Control&,
                                                                              const Request& head);

// The URL path's percent escapes decoded ("+" kept).
std::string decodePath(std::string_view raw);
// A query value's escapes decoded, "+" as a space.
std::string decodeQueryComponent(std::string_view raw);
// Splits a request target into the request's path, rawPath and query.
void splitTarget(Request& r);

} // namespace velmo::web
