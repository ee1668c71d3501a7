#pragma once
// A QR Code encoder for the one case the daemon needs: a short text (the web
// remote's address) in byte mode at error-correction level M, versions 1 to
// 8, drawn as a grey PNG. The steps are exposed so that tests can check each
// against the symbology on its own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::web::qr {

// One row of the version table (level M).
struct VersionInfo {
    int version;
    int size;           // modules per side
    int remainderBits;  // zero bits after the last codeword
    struct Group {
        int blocks;
        int total;  // codewords per block
        int data;   // data codewords per block
    };
    std::array<Group, 2> groups;  // the second has 0 blocks when unused
    int dataCodewords;
    int capacity;  // content bytes
    std::vector<int> alignCentres;
};

constexpr int kMaxVersion = 8;
constexpr int kMaxBytes = 152;

// Versions 1 to 8.
const VersionInfo& versionInfo(int version);

// The first version whose capacity holds `length` bytes. Throws velmo::Error
// "qr: content too long (N bytes, max 152)" when none does.
const VersionInfo& chooseVersion(size_t length);

// One error-correction block.
struct blk {
    std::vector<uint8_t> data;
    std::vector<uint8_t> ec;
};

// The k error-correction codewords of `data` (Reed-Solomon over GF(256),
// polynomial 0x11D, generator roots 2^0 .. 2^(k-1)).
std::vector<uint8_t> rsEncode(const std::vector<uint8_t>& data, int k);

// The data codewords (mode, length, content, terminator, pad bytes), cut into
// the version's blocks with their error correction.
std::vector<blk> buildBlocks(std::string_view content, const VersionInfo& v);
// The final codeword sequence: data codewords interleaved across blocks,
// then the error-correction codewords likewise.
std::vector<uint8_t> buildCodewords(std::string_view content, const VersionInfo& v);

struct Matrix {
    int size = 0;
    std::vector<uint8_t> modules;   // 1 = dark, row-major
    std::vector<uint8_t> function;  // 1 = function pattern, not for data

    explicit Matrix(int n = 0) : size(n), modules(size_t(n) * n), function(size_t(n) * n) {}
    bool dark(int x, int y) const { return modules[size_t(y) * size + x] != 0; }
    bool isFunction(int x, int y) const { return function[size_t(y) * size + x] != 0; }
    void set(int x, int y, bool d) { modules[size_t(y) * size + x] = d; }
    void setFunction(int x, int y, bool d) {
        set(x, y, d);
        function[size_t(y) * size + x] = 1;
    }
};

// The function patterns of the version, each marked unavailable; the
// format areas are reserved (light) until writeFormatInfo fills them.
Matrix buildMatrix(const VersionInfo& v);
// The bits of `codewords` (most significant first) and then the version's
// remainder bits, in the zigzag order over the available modules.
void placeDataBits(Matrix& m, const std::vector<uint8_t>& codewords, const VersionInfo& v);
// Inverts every available module where mask `mask`'s condition holds.
void applyMask(Matrix& m, int mask);
// The 15 format bits for level M and `mask`, as they are written.
uint16_t formatBits(int mask);
// Both copies of the format information, and the dark module.
void writeFormatInfo(Matrix& m, int mask);
// The penalty of a whole masked symbol (runs, 2x2 blocks, finder-like
// sequences, balance).
int penaltyScore(const Matrix& m);
// Masks the matrix with the first mask of the lowest penalty and writes its
// format information; returns the mask.
int chooseMask(Matrix& m);

struct Symbol {
    int version = 0;
    int mask = 0;
    Matrix matrix;
};

// The whole symbol for `content` (bytes, not characters).
Symbol encode(std::string_view content);

// An 8-bit grey PNG of the symbol: `scale` pixels per module and a quiet
// zone of 4 modules on every side. Throws velmo::Error on a bad scale or a
// failure of the PNG encoder (its message unchanged).
std::string render(const Symbol& s, int scale);

// The QR code for `content`, drawn at `scale`: encode and render.
std::string PNG(std::string_view content, int scale);

} // namespace velmo::web::qr
