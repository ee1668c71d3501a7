#pragma once
// A streaming multipart/form-data reader: fed the body in pieces of any
// size as they arrive, it reports each part's headers and then its data,
// holding no more than a delimiter's length of the body (plus one part's
// header block) at any time. Uploads of any size pass through it.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::web {

// One part's headers, as far as a form needs them.
struct PartHead {
    std::string name;       // the field's name; "" when the part names none
    std::string filename;   // as sent, not reduced to its last element
    bool hasFilename = false;  // a filename parameter was present (even empty)
    std::string contentType;   // "" when absent
};

class MultipartParser {
public:
    // Receives the parts in body order: partBegin, any number of partData
    // calls (never empty), partEnd. An exception thrown from them leaves the
    // parser unusable; it passes through write().
    class Events {
    public:
        virtual ~Events() = default;
        virtual void partBegin(const PartHead& head) = 0;
        virtual void partData(std::string_view data) = 0;
        virtual void partEnd() = 0;
    };

    // boundary: the value boundaryOf gave.
    MultipartParser(std::string boundary, Events& events);

    // The boundary of a "multipart/form-data; boundary=..." content type.
    // Throws velmo::Error ("multipart: ...") for another type or none.
    static std::string boundaryOf(std::string_view contentType);

    // The next piece of the body. Throws velmo::Error ("multipart: ...") on
    // a malformed body.
    void write(std::string_view data);
    // The body ended: throws velmo::Error ("multipart: unexpected end of
    // body") unless the closing delimiter was seen.
    void finish();
    // The closing delimiter was seen; whatever follows is ignored.
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Done, Failed };
    // Where the next delimiter starts in buf_ (found), or how many leading
    // bytes of buf_ cannot belong to one (not found).
    struct Scan {
        bool found;
        size_t at;
    };
    Scan scan() const;
    // +1: a delimiter ends at buf_[end]; -1: not one; 0: more input needed.
    int delimiterEndsAt(size_t end) const;
    void parseHeaders(std::string_view block, PartHead& head) const;
    void run();

    std::string delimiter_;  // CR LF "--" boundary
    Events& events_;
    State state_ = State::Preamble;
    std::string buf_;
};

} // namespace velmo::web
