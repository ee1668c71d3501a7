/*
 * Feeds multipart bodies to MultipartParser and compares the events it reports with expected lines
 * of text. A body is built around one fixed boundary, written in one or more pieces and then
 * finished. The data of a part is joined before it is logged, so the log doesn't depend on how the
 * body was cut, and one expectation serves for a whole body and for single bytes. Refusals are
 * compared by their exact message, for bodies as well as for the Content-Type header that names
 * the boundary.
 */
#include "web/multipart.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmo;
using namespace velmo::web;

namespace {

// Every event as one line of text, data joined per part.
class Recorder : public MultipartParser::Events {
public:
    // Begin empties the buffer that partData fills and partEnd logs, so a part without content
    // still gives a "data=" line.
    void partBegin(const PartHead& h) override {
        // hasFilename decides, not an empty string, so filename="" stays distinct from a part that
        // has no filename.
        log.push_back("begin name=" + h.name + (h.hasFilename ? " filename=" + h.filename : "") +
                      (h.contentType.empty() ? "" : " type=" + h.contentType));
        data.clear();
    }
    void partData(std::string_view d) override {
        EXPECT_FALSE(d.empty()) << "no empty data events";
        data += d;
    }
    void partEnd() override { log.push_back("data=" + data); }
    std::vector<std::string> log;
    std::string data;
};

// Must stay above kTrickyData, which is built from it: globals of one file are initialized in the
// order they are defined. kTrickyData also spells this text out with its last letter missing, so
// change both together. The leading dashes belong to the boundary, so a delimiter line starts with
// six.
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxk";

// Two parts, a plain field and a file. fileData is placed directly before the CR LF of the closing
// delimiter, so data ending in a CR gives "\r\r\n--", where the match has to start again at the
// second CR.
std::string formBody(const std::string& fileData) {
    return "--" + kBoundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"title\"\r\n"
           "\r\n"
           "hello\r\n"
           "--" +
           kBoundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"song.mp3\"\r\n"
           "Content-Type: audio/mpeg\r\n"
           "\r\n" +
           fileData + "\r\n--" + kBoundary + "--\r\n";
}

// The events of a body fed in the given pieces, then finished; the error
// text when something threw.
std::vector<std::string> parse(const std::vector<std::string>& pieces, std::string* error = nullptr) {
    Recorder r;
    MultipartParser p(kBoundary, r);
    // Events logged before a throw are kept, with the error as the last line. Without a throw
    // *error is left alone, so callers start from an empty string.
    try {
        for (const auto& piece : pieces) p.write(piece);
        // Only finish() can tell that a body stopped early; write() can't know that no more is
        // coming.
        p.finish();
    } catch (const Error& e) {
        if (error) *error = e.what();
        r.log.push_back(std::string("error: ") + e.what());
    }
    return r.log;
}

// Data that looks like parts of a delimiter without being one.
const std::string kTrickyData = std::string("line\r\n\r\n--\r\n--") + "----WebKitFormBoundary7MA4YWx" + "\r\n--" +
                                kBoundary + "X\r\n\r" + std::string("\0\xff", 2) + "\r\n-" + "--" + kBoundary + "\r";

TEST(Multipart, BoundaryFromTheContentType) {
    // The parameter name is matched without regard to case, quotes protect a semicolon inside the
    // value, and blanks after an unquoted value are dropped. An empty value counts as no boundary.
    struct Case {
        std::string contentType;
        std::string want;  // "error: ..." for a refusal
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=xyz ; other=1", "xyz"},
        {"multipart/form-data", "error: multipart: no boundary in Content-Type"},
        {"multipart/form-data; boundary=", "error: multipart: no boundary in Content-Type"},
        {"multipart/form-data; boundary=\"\"", "error: multipart: no boundary in Content-Type"},
        {"multipart/mixed; boundary=abc", "error: multipart: request Content-Type isn't multipart/form-data"},
        {"application/json", "error: multipart: request Content-Type isn't multipart/form-data"},
        {"", "error: multipart: request Content-Type isn't multipart/form-data"},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), "error: multipart: boundary longer than 200 bytes"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = MultipartParser::boundaryOf(c.contentType);
        } catch (const Error& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.want) << c.contentType;
    }
}

TEST(Multipart, PartsAndTheirHeaders) {
    const std::vector<std::string> want = {"begin name=title", "data=hello",
                                           "begin name=file filename=song.mp3 type=audio/mpeg", "data=ID3 data"};
    EXPECT_EQ(parse({formBody("ID3 data")}), want);
    // The epilogue holds a delimiter of its own, which must not open a third part once the closing
    // one was seen.
    EXPECT_EQ(parse({"preamble text\r\n" + formBody("ID3 data") + "epilogue --" + kBoundary + "\r\n"}), want)
        << "preamble and epilogue are ignored";

    const std::string b = "--" + kBoundary;
    // Blanks after the boundary are allowed. In the second case the three line ends close the
    // boundary line, close the empty header block and begin the next delimiter, which leaves a
    // part with no name and no data. filename* wins over filename, even when it comes first, and a
    // disposition other than form-data gives no name.
    struct Case {
        std::string body;
        std::vector<std::string> want;
    } cases[] = {
        {b + "--\r\n", {}},
        {b + "  \t\r\n\r\n\r\n" + b + "--", {"begin name=", "data="}},
        {b + "\r\nContent-Disposition: form-data; name=file; filename=\"a \\\"q\\\".mp3\"\r\n\r\nx\r\n" + b + "--",
         {"begin name=file filename=a \"q\".mp3", "data=x"}},
        {b + "\r\ncontent-disposition: FORM-DATA; NAME=\"file\"; filename*=UTF-8''na%C3%AFve%20s.mp3; "
             "filename=\"plain.mp3\"\r\n\r\nx\r\n" + b + "--",
         {"begin name=file filename=na\xc3\xafve s.mp3", "data=x"}},
        {b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n" + b + "--",
         {"begin name=file filename=", "data="}},
        {b + "\r\nContent-Disposition: attachment; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n" + b + "--",
         {"begin name=", "data=x"}},
        {b + "\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nx\r\n" + b + "--",
         {"begin name=folded", "data=x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse({c.body}), c.want) << c.body;
}

TEST(Multipart, DataThatLooksLikeADelimiterIsKept) {
    const std::vector<std::string> got = parse({formBody(kTrickyData)});
    // Begin and data for each of two parts; the assertion also guards the index 3 below.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], "data=" + kTrickyData);
}

// The same body cut into two pieces at every offset, and fed byte by byte:
// the same events every time.
TEST(Multipart, PiecesSplitAtEveryOffset) {
    const std::string body = formBody(kTrickyData);
    const std::vector<std::string> whole = parse({body});
    // The cuts at 0 and at body.size() pass an empty piece, which must change nothing.
    for (size_t cut = 0; cut <= body.size(); ++cut)
        EXPECT_EQ(parse({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(parse(bytes), whole);
}

// A body that stops anywhere before its closing delimiter is reported.
TEST(Multipart, CutBodiesAtEveryOffset) {
    const std::string body = formBody("0123456789");
    const size_t closing = body.rfind("--\r\n");
    // closing + 2 is the offset just after the final two dashes, so the longest body tried here
    // still lacks the second dash.
    for (size_t cut = 0; cut < closing + 2; ++cut) {
        std::string error;
        parse({body.substr(0, cut)}, &error);
        EXPECT_EQ(error, "multipart: unexpected end of body") << "cut at " << cut;
    }
    std::string error;
    parse({body.substr(0, closing + 2)}, &error);
    EXPECT_EQ(error, "") << "the closing delimiter without its line end is complete";
}

TEST(Multipart, MalformedBodies) {
    const std::string b = "--" + kBoundary;
    // A CR after the boundary's blanks must be followed by LF, and the blanks themselves are
    // limited. The long header has no line end, so its limit must apply while the line is still
    // growing, before finish() could report the missing end.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "multipart: unexpected end of body"},
        {"just text, no delimiter", "multipart: unexpected end of body"},
        {b + "\r\nno colon here\r\n\r\nx\r\n" + b + "--", "multipart: malformed part header"},
        {b + "\r\n: empty name\r\n\r\nx\r\n" + b + "--", "multipart: malformed part header"},
        {b + " \rX\r\n\r\n", "multipart: malformed boundary line"},
        {b + std::string(300, ' ') + "\r\n\r\n", "multipart: malformed boundary line"},
        {b + "\r\nX-Long: " + std::string(20000, 'a'), "multipart: part headers too long"},
    };
    for (const auto& c : cases) {
        std::string error;
        parse({c.body}, &error);
        EXPECT_EQ(error, c.error) << c.body.substr(0, 80);
    }
}

TEST(Multipart, AnEventThatThrowsStopsTheParser) {
    // Throws at the first data event, the "hello" of the title part.
    struct Thrower : Recorder {
        void partData(std::string_view) override { throw Error("disk full"); }
    } r;
    MultipartParser p(kBoundary, r);
    EXPECT_THROW(p.write(formBody("data")), Error);
    // After a failed event the parser stays failed: further input and finish() throw too, so a
    // caller can't take the upload for complete.
    EXPECT_THROW(p.write("more"), Error);
    EXPECT_THROW(p.finish(), Error);
}

} // namespace
