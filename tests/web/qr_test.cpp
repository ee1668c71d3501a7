// The QR encoder checked from outside: the symbols it draws are read back
// from the PNG, compared module for module with Debian's qrencode, and
// decoded by zbar; GET /qr.png answers with the code of the local address.
#include "control/local_ip.h"
#include "control/ops_fixture.h"
#include "core/error.h"
#include "web/qr/qr.h"
#include "web/qr_handler.h"
#include "web/routes.h"

#include <gtest/gtest.h>
#include <png.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace velmo::web {
namespace {

namespace fs = std::filesystem;
using qr::Matrix;

// ---- helpers

struct Gray {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Gray readPng(const std::string& bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("png: ") + img.message);
    img.format = PNG_FORMAT_GRAY;
    Gray g;
    g.width = int(img.width);
    g.height = int(img.height);
    g.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, g.pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("png: ") + img.message);
    return g;
}

// The module grid of an image drawn at `scale` with a 4-module quiet zone,
// sampled at each module's centre; every pixel must be pure black or white.
Matrix modulesOf(const Gray& g, int scale) {
    EXPECT_EQ(g.width, g.height);
    EXPECT_EQ(g.width % scale, 0);
    for (uint8_t p : g.pixels) {
        if (p != 0 && p != 255) {
            ADD_FAILURE() << "grey pixel " << int(p);
            break;
        }
    }
    const int n = g.width / scale - 8;
    Matrix m(n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const size_t px = size_t((x + 4) * scale + scale / 2), py = size_t((y + 4) * scale + scale / 2);
            m.set(x, y, g.pixels[py * size_t(g.width) + px] == 0);
        }
    // The quiet zone is white.
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            const bool inZone = x < 4 * scale || y < 4 * scale || x >= g.width - 4 * scale || y >= g.height - 4 * scale;
            if (inZone && g.pixels[size_t(y) * size_t(g.width) + size_t(x)] != 255) {
                ADD_FAILURE() << "dark pixel in the quiet zone at " << x << "," << y;
                return m;
            }
        }
    return m;
}

// The format information as a reader finds it: both copies, unmasked with
// 0x5412, each checked against its BCH(15,5) code.
struct Format {
    bool valid = false;
    int level = -1;  // the two level bits: 00 is M
    int mask = -1;
};

Format decodeFormat(uint32_t raw) {
    const uint32_t bits = raw ^ 0x5412;
    const uint32_t data = bits >> 10;
    uint32_t rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    Format f;
    f.valid = (rem & 0x3FF) == (bits & 0x3FF);
    f.level = int(data >> 3);
    f.mask = int(data & 7);
    return f;
}

std::pair<Format, Format> readFormat(const Matrix& m) {
    const int n = m.size;
    uint32_t a = 0, b = 0;
    auto put = [](uint32_t& v, int i, bool d) { v |= uint32_t(d) << i; };
    for (int i = 0; i <= 5; ++i) put(a, i, m.dark(8, i));
    put(a, 6, m.dark(8, 7));
    put(a, 7, m.dark(8, 8));
    put(a, 8, m.dark(7, 8));
    for (int i = 9; i < 15; ++i) put(a, i, m.dark(14 - i, 8));
    for (int i = 0; i < 8; ++i) put(b, i, m.dark(n - 1 - i, 8));
    for (int i = 8; i < 15; ++i) put(b, i, m.dark(8, n - 15 + i));
    return {decodeFormat(a), decodeFormat(b)};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/velmo-qr-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << p;
}

// Runs a shell command; its standard output, and its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen " + cmd);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool haveTool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1").second == 0; }

// zbar's bytes for each image, without any guess at their character set.
std::string zbarBinary(const std::vector<fs::path>& files) {
    std::string cmd = "zbarimg --raw -q -Sdisable -Sqrcode.enable -Sbinary";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    return run(cmd + " 2>/dev/null").first;
}

std::string text(size_t n, char c = 'a') { return std::string(n, c); }

// ---- the encoder's steps

TEST(QrEncoder, VersionFollowsLengthUpToTheLimit) {
    struct Case {
        size_t length;
        int version;
    };
    const std::vector<Case> cases = {{0, 1},   {14, 1},  {15, 2},  {26, 2},  {27, 3},  {42, 3},  {43, 4},
                                     {62, 4},  {63, 5},  {84, 5},  {85, 6},  {106, 6}, {107, 7}, {122, 7},
                                     {123, 8}, {152, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const qr::Symbol s = qr::encode(text(c.length));
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.matrix.size, 17 + 4 * c.version);
        const Gray g = readPng(qr::PNG(text(c.length), 3));
        EXPECT_EQ(g.width, 3 * (s.matrix.size + 8));
        EXPECT_EQ(g.height, g.width);
    }
}

TEST(QrEncoder, TooLongFailsNamingTheLength) {
    for (size_t n : {size_t(153), size_t(400)}) {
        try {
            qr::PNG(text(n), 8);
            ADD_FAILURE() << n << " bytes encoded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "qr: content too long (" + std::to_string(n) + " bytes, max 152)");
        }
    }
}

TEST(QrEncoder, BadScaleFails) {
    for (int scale : {0, -1, 65}) EXPECT_THROW(qr::PNG("x", scale), Error) << scale;
}

TEST(QrEncoder, AddressAtScaleEightIs264Pixels) {
    const std::string url = "http://192.168.1.20:8080";
    ASSERT_EQ(url.size(), 24u);
    const qr::Symbol s = qr::encode(url);
    EXPECT_EQ(s.version, 2);
    const Gray g = readPng(qr::PNG(url, 8));
    EXPECT_EQ(g.width, 264);
    EXPECT_EQ(g.height, 264);
}

TEST(QrEncoder, DataCodewordsOfTheEmptyText) {
    // Mode 0100, length 0, terminator 0000, then the pad bytes alternating.
    const auto blocks = qr::buildBlocks("", qr::versionInfo(1));
    ASSERT_EQ(blocks.size(), 1u);
    const std::vector<uint8_t> want = {0x40, 0x00, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11,
                                       0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
    EXPECT_EQ(blocks[0].data, want);
    EXPECT_EQ(blocks[0].ec.size(), 10u);
}

TEST(QrEncoder, FullVersionHasNoRoomForTerminator) {
    // 14 bytes fill version 1 but for the 4-bit terminator; the last data
    // codeword holds the content's last nibble and the terminator.
    const auto blocks = qr::buildBlocks(text(14, '\xff'), qr::versionInfo(1));
    ASSERT_EQ(blocks[0].data.size(), 16u);
    EXPECT_EQ(blocks[0].data[0], 0x40);
    EXPECT_EQ(blocks[0].data[1], 0xEF);
    EXPECT_EQ(blocks[0].data[15], 0xF0);
}

TEST(QrEncoder, ReedSolomonMatchesTheStandardsExample) {
    // The worked example of ISO/IEC 18004 ("01234567", version 1-M).
    const std::vector<uint8_t> data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                       0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
    const std::vector<uint8_t> ec = {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
    EXPECT_EQ(qr::rsEncode(data, 10), ec);
}

TEST(QrEncoder, BlocksAndInterleavingOfVersion8) {
    const qr::VersionInfo& v = qr::versionInfo(8);
    std::string content;
    for (int i = 0; i < 152; ++i) content.push_back(char(i));
    const auto blocks = qr::buildBlocks(content, v);
    ASSERT_EQ(blocks.size(), 4u);
    const size_t sizes[4] = {38, 38, 39, 39};
    for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(blocks[b].data.size(), sizes[b]);
        EXPECT_EQ(blocks[b].ec.size(), 22u);
        EXPECT_EQ(blocks[b].ec, qr::rsEncode(blocks[b].data, 22));
    }
    const auto cw = qr::buildCodewords(content, v);
    ASSERT_EQ(cw.size(), 242u);
    // Round i takes the i-th codeword of each block; the last data round
    // only the longer blocks'.
    EXPECT_EQ(cw[0], blocks[0].data[0]);
    EXPECT_EQ(cw[1], blocks[1].data[0]);
    EXPECT_EQ(cw[2], blocks[2].data[0]);
    EXPECT_EQ(cw[3], blocks[3].data[0]);
    EXPECT_EQ(cw[4 * 37 + 3], blocks[3].data[37]);
    EXPECT_EQ(cw[152], blocks[2].data[38]);
    EXPECT_EQ(cw[153], blocks[3].data[38]);
    EXPECT_EQ(cw[154], blocks[0].ec[0]);
    EXPECT_EQ(cw[241], blocks[3].ec[21]);
}

TEST(QrEncoder, FormatBitsOfLevelM) {
    // The eight level-M format strings of ISO/IEC 18004, masks 0 to 7.
    const uint16_t want[8] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                              0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};
    for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(qr::formatBits(mask), want[mask]) << mask;
}

TEST(QrEncoder, PenaltyOfHandMadeMatrices) {
    // 5 x 5 all light: 10 runs of 5 (3 each), 16 blocks (3 each), 0 % dark
    // (50 / 5 * 10 = 100).
    Matrix light(5);
    EXPECT_EQ(qr::penaltyScore(light), 30 + 48 + 100);
    // 6 x 6 checkerboard: no runs, no blocks, exactly half dark.
    Matrix checker(6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) checker.set(x, y, (x + y) % 2 == 0);
    EXPECT_EQ(qr::penaltyScore(checker), 0);
    // 11 x 11: the finder-like row 1011101 0000 on a checkered ground
    // (61 of 121 dark: balance 0). No run reaches 5 and no square forms.
    Matrix finder(11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) finder.set(x, y, (x + y) % 2 == 1);
    const bool row[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    for (int x = 0; x < 11; ++x) finder.set(x, 0, row[x]);
    EXPECT_EQ(qr::penaltyScore(finder), 40);
    // Its mirror in a column scores the same.
    Matrix mirror(11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) mirror.set(x, y, finder.dark(10 - y, x));
    EXPECT_EQ(qr::penaltyScore(mirror), qr::penaltyScore(finder));
    // A run of 7 scores 3 + 2: a dark row across a 7 x 7 checkerboard, no
    // squares; 29 of 49 dark is 59 %, balance 10.
    Matrix run(7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) run.set(x, y, y == 3 || (x + y) % 2 == 0);
    EXPECT_EQ(qr::penaltyScore(run), 5 + 10);
}

TEST(QrEncoder, ChosenMaskIsTheFirstLowestAndTheImageNamesIt) {
    std::mt19937 rng(7);
    for (size_t len : {size_t(0), size_t(1), size_t(14), size_t(24), size_t(60), size_t(121), size_t(152)}) {
        SCOPED_TRACE(len);
        std::string content;
        for (size_t i = 0; i < len; ++i) content.push_back(char(rng() & 0xFF));
        const qr::Symbol s = qr::encode(content);
        const qr::VersionInfo& v = qr::versionInfo(s.version);
        Matrix unmasked = qr::buildMatrix(v);
        qr::placeDataBits(unmasked, qr::buildCodewords(content, v), v);
        int best = -1, bestScore = 0;
        for (int mask = 0; mask < 8; ++mask) {
            Matrix m = unmasked;
            qr::applyMask(m, mask);
            qr::writeFormatInfo(m, mask);
            const int score = qr::penaltyScore(m);
            if (best < 0 || score < bestScore) {
                best = mask;
                bestScore = score;
            }
            if (mask == s.mask) {
                EXPECT_EQ(m.modules, s.matrix.modules);
            }
        }
        EXPECT_EQ(s.mask, best);

        const Matrix fromImage = modulesOf(readPng(qr::PNG(content, 4)), 4);
        EXPECT_EQ(fromImage.modules, s.matrix.modules);
        const auto [first, second] = readFormat(fromImage);
        for (const Format& f : {first, second}) {
            EXPECT_TRUE(f.valid);
            EXPECT_EQ(f.level, 0) << "level M";
            EXPECT_EQ(f.mask, s.mask);
        }
        EXPECT_TRUE(fromImage.dark(8, fromImage.size - 8)) << "the dark module";
    }
}

TEST(QrEncoder, VersionInformationOfVersions7And8) {
    // The 18-bit strings of ISO/IEC 18004 for versions 7 and 8, read from
    // the block above the bottom-left finder (bit i at column i / 3, row
    // size - 11 + i % 3) and its transposed twin by the top-right finder.
    const std::pair<int, uint32_t> want[] = {{7, 0x07C94}, {8, 0x085BC}};
    for (const auto& [version, bits] : want) {
        const Matrix m = qr::encode(text(size_t(qr::versionInfo(version).capacity))).matrix;
        uint32_t bottomLeft = 0, topRight = 0;
        for (int i = 0; i < 18; ++i) {
            bottomLeft |= uint32_t(m.dark(i / 3, m.size - 11 + i % 3)) << i;
            topRight |= uint32_t(m.dark(m.size - 11 + i % 3, i / 3)) << i;
        }
        EXPECT_EQ(bottomLeft, bits) << version;
        EXPECT_EQ(topRight, bits) << version;
    }
}

// ---- against other implementations

// qrencode's module grid for `content` (-8: byte mode, -l M, no margin).
Matrix qrencodeMatrix(const fs::path& dir, const std::string& content) {
    const fs::path in = dir / "in";
    spit(in, content);
    const auto [out, rc] = run("qrencode -8 -l M -m 0 -t ASCII -r '" + in.string() + "' -o - 2>&1");
    if (rc != 0) throw std::runtime_error("qrencode: " + out);
    std::istringstream lines(out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    Matrix m(int(rows.size()));
    for (int y = 0; y < m.size; ++y) {
        if (rows[size_t(y)].size() != size_t(2 * m.size))
            throw std::runtime_error("qrencode: odd row " + rows[size_t(y)]);
        for (int x = 0; x < m.size; ++x) m.set(x, y, rows[size_t(y)][size_t(2 * x)] == '#');
    }
    return m;
}

TEST(QrAgainstQrencode, SameMaskGivesTheSameModules) {
    ASSERT_TRUE(haveTool("qrencode")) << "qrencode missing (scripts/deps.sh --test installs it)";
    TempDir dir;
    std::mt19937 rng(11);
    int compared = 0, sameVersion = 0;
    const int total = 60;
    for (int t = 0; t < total; ++t) {
        std::string content;
        const size_t len = 1 + rng() % 152;
        for (size_t i = 0; i < len; ++i) content.push_back(char(0x21 + rng() % 94));
        if (t < 8) content = "http://192.168.1." + std::to_string(t * 30) + ":" + std::to_string(4040 + t);
        SCOPED_TRACE(content);
        const qr::Symbol ours = qr::encode(content);
        const Matrix theirs = qrencodeMatrix(dir.path, content);
        if (theirs.size != ours.matrix.size) continue;
        ++sameVersion;
        const auto [f, f2] = readFormat(theirs);
        ASSERT_TRUE(f.valid && f.level == 0);
        if (f.mask != ours.mask) continue;
        ++compared;
        EXPECT_EQ(theirs.modules, ours.matrix.modules) << "version " << ours.version << " mask " << ours.mask;
    }
    EXPECT_EQ(sameVersion, total) << "both take the smallest version that holds the bytes";
    // Both follow the same penalty rules in spirit; most masks agree.
    EXPECT_GE(compared, total / 4) << compared << " of " << total << " compared";
}

TEST(QrAgainstZbar, EverySymbolDecodesToItsBytes) {
    ASSERT_TRUE(haveTool("zbarimg")) << "zbarimg missing (scripts/deps.sh --test installs it: zbar-tools)";
    TempDir dir;
    std::mt19937 rng(2024);
    std::vector<std::string> texts = {"", text(1), text(14), text(15), text(152, 'z')};
    while (texts.size() < 200) {
        std::string s;
        const size_t len = rng() % 153;
        for (size_t i = 0; i < len; ++i) s.push_back(char(rng() & 0xFF));
        texts.push_back(s);
    }
    std::vector<fs::path> files;
    for (size_t i = 0; i < texts.size(); ++i) {
        files.push_back(dir.path / ("c" + std::to_string(i) + ".png"));
        spit(files.back(), qr::PNG(texts[i], 2 + int(i % 3)));
    }
    // zbar prints each symbol's bytes one after another; the concatenation
    // must match, and a batch that does not is decoded file by file to name
    // the culprit. An empty text adds nothing to the concatenation, so the
    // empty symbol is checked on its own (zbar ends each symbol with a line
    // feed without -Sbinary).
    const size_t batch = 50;
    for (size_t from = 0; from < files.size(); from += batch) {
        const size_t to = std::min(files.size(), from + batch);
        std::string want;
        for (size_t i = from; i < to; ++i) want += texts[i];
        const std::string got = zbarBinary({files.begin() + long(from), files.begin() + long(to)});
        if (got == want) continue;
        for (size_t i = from; i < to; ++i)
            EXPECT_EQ(zbarBinary({files[i]}), texts[i]) << files[i] << " (text " << i << ")";
    }
    const auto [empty, rc] = run("zbarimg --raw -q '" + files[0].string() + "' 2>/dev/null");
    EXPECT_EQ(rc, 0) << "the empty symbol is not found";
    EXPECT_EQ(empty, "\n");
}

// ---- GET /qr.png

class QrEndpoint : public testing::OpsFixture {};

TEST_F(QrEndpoint, PortComesFromTheHostHeaderElseTheSetting) {
    {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.HTTPPort = 4141;
    }
    struct Case {
        const char* host;  // nullptr: no header
        int port;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20:8080", 8080}, {"[fe80::1]:9000", 9000}, {"velmo.local", 4141}, {"[fe80::1]", 4141},
        {nullptr, 4141},           {"host:", 4141},          {"host:abc", 4141},  {"host:0", 4141},
        {"host:70000", 4141},      {"host:80x", 4141},
    };
    for (const Case& c : cases) {
        Request r;
        r.method = "GET";
        r.target = r.path = "/qr.png";
        if (c.host) r.headers.emplace_back("host", c.host);
        EXPECT_EQ(requestPort(ctl, r), c.port) << (c.host ? c.host : "(none)");
    }
}

TEST_F(QrEndpoint, AnswersTheCodeOrNoAddress) {
    int asked = 0;
    const Response none = qrAnswer(8080, [&](int port) {
        asked = port;
        return std::string();
    });
    EXPECT_EQ(asked, 8080);
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, "no WiFi IP available\n");
    EXPECT_EQ(none.contentType, "text/plain; charset=utf-8");

    // The address the helpers pick for lo and wlan0, as the handler builds it.
    control::InterfaceAddress lo{true, true, AF_INET, {127, 0, 0, 1}};
    control::InterfaceAddress wlan{true, false, AF_INET, {192, 168, 1, 20}};
    const std::string ip = control::pickLocalIP({lo, wlan});
    const Response ok = qrAnswer(8080, [&](int port) { return "http://" + ip + ":" + std::to_string(port); });
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.contentType, "image/png");
    EXPECT_EQ(ok.headers, (Fields{{"Cache-Control", "no-cache"}}));
    const Gray g = readPng(ok.body);
    EXPECT_EQ(g.width, 264);
    ASSERT_TRUE(haveTool("zbarimg"));
    TempDir dir;
    spit(dir.path / "a.png", ok.body);
    EXPECT_EQ(zbarBinary({dir.path / "a.png"}), "http://192.168.1.20:8080");

    EXPECT_EQ(qrAnswer(0, [](int) { return std::string("http://10.0.0.1:0"); }).status, 503) << "no port, no address";
}

TEST_F(QrEndpoint, RouteServesTheMachinesAddress) {
    const Route* route = matchRoute("/qr.png");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->pattern, "/qr.png");
    EXPECT_EQ(route->kind, RouteKind::Pool);
    for (const char* method : {"GET", "POST", "HEAD"}) {
        Request r;
        r.method = method;
        r.target = r.path = "/qr.png";
        r.headers.emplace_back("host", "localhost:5151");
        const Response got = route->handler(ctl, r);
        const std::string url = control::localURL(5151);
        if (url.empty()) {
            EXPECT_EQ(got.status, 503);
            EXPECT_EQ(got.body, "no WiFi IP available\n");
            continue;
        }
        ASSERT_EQ(got.status, 200) << method;
        TempDir dir;
        spit(dir.path / "a.png", got.body);
        EXPECT_EQ(zbarBinary({dir.path / "a.png"}), url);
    }
}

} // namespace
} // namespace velmo::web
