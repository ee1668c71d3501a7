// Upload forms: the boundary out of the Content-Type, then the body fed to
// the streaming reader. The input's first line is the Content-Type value,
// the rest the body; its last four bytes seed how the body is cut into
// pieces. The same body read whole and read in pieces must give the same
// parts and the same verdict, as a network cuts it wherever it likes.
#include "core/error.h"
#include "fuzz_text.h"
#include "web/multipart.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using namespace velmo;

namespace {

// The parts as one text: a marker and the head, then the data.
class Record final : public web::MultipartParser::Events {
public:
    std::string log;
    int open = 0;

    void partBegin(const web::PartHead& h) override {
        VELMO_FUZZ_CHECK(open == 0);
        open = 1;
        log += "\x01" + h.name + '\x02' + h.filename + '\x02' + (h.hasFilename ? "1" : "0") + h.contentType + '\x03';
    }
    void partData(std::string_view data) override {
        VELMO_FUZZ_CHECK(open == 1);
        VELMO_FUZZ_CHECK(!data.empty());
        log += data;
    }
    void partEnd() override {
        VELMO_FUZZ_CHECK(open == 1);
        open = 0;
        log += '\x04';
    }
};

struct Outcome {
    bool ok = false;
    bool done = false;
    std::string parts;
};

template <class Cut>
Outcome read(const std::string& boundary, std::string_view body, Cut nextPiece) {
    Record rec;
    Outcome out;
    web::MultipartParser p(boundary, rec);
    try {
        while (!body.empty()) {
            const size_t n = std::min(body.size(), nextPiece());
            p.write(body.substr(0, n));
            body.remove_prefix(n);
        }
        p.finish();
        out.ok = true;
    } catch (const Error&) {
    }
    out.done = p.done();
    out.parts = std::move(rec.log);
    if (out.ok) VELMO_FUZZ_CHECK(out.done && rec.open == 0);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    uint32_t seed = fdp.ConsumeIntegral<uint32_t>() | 1;
    const std::string rest = fdp.ConsumeRemainingBytesAsString();
    const size_t nl = rest.find('\n');
    if (nl == std::string::npos) return 0;
    std::string boundary;
    try {
        boundary = web::MultipartParser::boundaryOf(std::string_view(rest).substr(0, nl));
    } catch (const Error&) {
        return 0;
    }
    VELMO_FUZZ_CHECK(!boundary.empty());
    const std::string_view body = std::string_view(rest).substr(nl + 1);

    const Outcome whole = read(boundary, body, [] { return size_t(-1); });
    const Outcome cut = read(boundary, body, [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        // Mostly small pieces, now and then a large one.
        return size_t(seed % 8 == 0 ? seed % 4096 + 1 : seed % 7 + 1);
    });
    VELMO_FUZZ_CHECK(whole.ok == cut.ok);
    if (whole.ok) VELMO_FUZZ_CHECK(whole.parts == cut.parts);
    return 0;
}
