/*
 * Turns a short byte string into a QR symbol and the symbol into a PNG. encode picks the smallest
 * version that fits, draws the fixed patterns, lays the interleaved codewords over the free
 * modules and masks them; render enlarges the result and hands it to libpng. The steps share a
 * Matrix whose function flags mark the modules that data and masks must leave alone, so
 * buildMatrix has to run before placeDataBits, and both before chooseMask. The steps up to data
 * placement must all be given the same version row.
 */
#include "web/qr/qr.h"

#include "core/error.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmo::web::qr {

namespace {

// GF(256) over x^8 + x^4 + x^3 + x^2 + 1 with generator 2. The exponent
// table's last entry repeats the first, so exp[log a + log b mod 255] never
// needs a second reduction.
struct Field {
    std::array<uint8_t, 256> exp{};
    std::array<uint8_t, 256> log{};
    constexpr Field() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = uint8_t(x);
            log[x] = uint8_t(i);
            x <<= 1;
            // Doubling may carry into bit 8; the XOR brings the value back into a byte, as 0x80
            // becomes 0x100 and then 0x1D.
            if (x & 0x100) x ^= 0x11D;
        }
        exp[255] = exp[0];
    }
    uint8_t mul(uint8_t a, uint8_t b) const {
        // Zero has no logarithm, and log[0] reads the same as log[1], so without this test a zero
        // factor would act as 1. Otherwise the logs add: mul(2, 0x80) is exp[1 + 7] = 0x1D.
        if (a == 0 || b == 0) return 0;
        return exp[(log[a] + log[b]) % 255];
    }
};

constexpr Field kField;

// Version n stands at index n - 1 and capacities ascend; versionInfo and chooseVersion rely on
// this. In each row the groups' data codewords add up to dataCodewords (version 8: 2*38 + 2*39 =
// 154), and capacity is two less, since mode, length and terminator take 4 + 8 + 4 bits. The
// vector is static, so references to its rows stay valid.
const std::vector<VersionInfo>& table() {
    static const std::vector<VersionInfo> t = {
        {1, 21, 0, {{{1, 26, 16}, {0, 0, 0}}}, 16, 14, {}},
        {2, 25, 7, {{{1, 44, 28}, {0, 0, 0}}}, 28, 26, {6, 18}},
        {3, 29, 7, {{{1, 70, 44}, {0, 0, 0}}}, 44, 42, {6, 22}},
        {4, 33, 7, {{{2, 50, 32}, {0, 0, 0}}}, 64, 62, {6, 26}},
        {5, 37, 7, {{{2, 67, 43}, {0, 0, 0}}}, 86, 84, {6, 30}},
        {6, 41, 7, {{{4, 43, 27}, {0, 0, 0}}}, 108, 106, {6, 34}},
        {7, 45, 0, {{{4, 49, 31}, {0, 0, 0}}}, 124, 122, {6, 22, 38}},
        {8, 49, 0, {{{2, 60, 38}, {2, 61, 39}}}, 154, 152, {6, 24, 42}},
    };
    return t;
}

// Appends bits most significant first.
class BitWriter {
public:
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
    }
    size_t size() const { return bits_.size(); }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(bits_.size() / 8);
        for (size_t i = 0; i < out.size() * 8; ++i)
            if (bits_[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    }

private:
    std::vector<bool> bits_;
};

// x is the column and y the row; swapping them would change masks 1, 2 and 4.
bool maskHolds(int mask, int x, int y) {
    switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (y / 2 + x / 3) % 2 == 0;
    case 5: return (x * y) % 2 + (x * y) % 3 == 0;
    case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    case 7: return ((x + y) % 2 + (x * y) % 3) % 2 == 0;
    }
    return false;
}

void finderPattern(Matrix& m, int left, int top) {
    // The 7x7 pattern and its light separator, clipped to the symbol.
    for (int dy = -1; dy <= 7; ++dy) {
        for (int dx = -1; dx <= 7; ++dx) {
            const int x = left + dx, y = top + dy;
            if (x < 0 || y < 0 || x >= m.size || y >= m.size) continue;
            const bool inside = dx >= 0 && dx <= 6 && dy >= 0 && dy <= 6;
            // Square rings around the centre: 0 and 1 are the dark core, 2 is light, 3 is the dark
            // border and 4 the light separator.
            const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
            m.setFunction(x, y, inside && ring != 2);
        }
    }
}

// Nothing is clipped here, so a centre must lie at least two modules from the edge. The table's
// centres are even, which makes the pattern agree with the timing lines it crosses.
void alignmentPattern(Matrix& m, int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) m.setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
}

void versionInformation(Matrix& m, int version) {
    // 6 version bits and their BCH(18,6) remainder under 0x1F25.
    uint32_t rem = uint32_t(version);
    // Long division, one bit at a time: when bit 11 moves up, the XOR cancels it, so rem stays
    // within 12 bits. Version 7 leaves 0xC94, and bits becomes 0x7C94.
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const uint32_t bits = (uint32_t(version) << 12) | rem;
    for (int i = 0; i < 18; ++i) {
        const bool bit = ((bits >> i) & 1) != 0;
        const int a = m.size - 11 + i % 3, b = i / 3;
        m.setFunction(a, b, bit);  // the block left of the top-right finder
        m.setFunction(b, a, bit);  // the block above the bottom-left finder
    }
}

} // namespace

const VersionInfo& versionInfo(int version) {
    if (version < 1 || version > kMaxVersion) throw Error("qr: no version " + std::to_string(version));
    return table()[size_t(version - 1)];
}

// The first fit is also the smallest symbol: 14 bytes give version 1, 15 give version 2. Empty
// content fits version 1.
const VersionInfo& chooseVersion(size_t length) {
    for (const VersionInfo& v : table())
        if (size_t(v.capacity) >= length) return v;
    throw Error("qr: content too long (" + std::to_string(length) + " bytes, max " + std::to_string(kMaxBytes) + ")");
}

std::vector<uint8_t> rsEncode(const std::vector<uint8_t>& data, int k) {
    // Generator: product of (x - 2^i), i = 0 .. k-1; coefficients highest
    // degree first, the leading 1 left implicit.
    std::vector<uint8_t> gen(size_t(k), 0);
    // Starts as the constant polynomial 1. Each round multiplies by (x - root), where subtraction
    // is XOR. For k = 2 the array goes from 0,1 to 1,1 to 3,2, that is x^2 + 3x + 2.
    if (k > 0) gen[size_t(k) - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < k; ++i) {
        // Ascending order matters: gen[j + 1] must still hold the previous round's coefficient
        // when it is added to gen[j].
        for (size_t j = 0; j < gen.size(); ++j) {
            gen[j] = kField.mul(gen[j], root);
            if (j + 1 < gen.size()) gen[j] ^= gen[j + 1];
        }
        root = kField.mul(root, 2);
    }
    std::vector<uint8_t> rem(size_t(k), 0);
    for (uint8_t b : data) {
        // One step of polynomial division: take out the leading coefficient, move the remainder up
        // a degree, subtract the generator times that factor. The single byte 1 with k = 2 leaves
        // 3,2.
        const uint8_t factor = b ^ (rem.empty() ? 0 : rem[0]);
        if (!rem.empty()) {
            rem.erase(rem.begin());
            rem.push_back(0);
        }
        for (size_t j = 0; j < rem.size(); ++j) rem[j] ^= kField.mul(gen[j], factor);
    }
    return rem;
}

std::vector<blk> buildBlocks(std::string_view content, const VersionInfo& v) {
    if (content.size() > size_t(v.capacity))
        throw Error("qr: content too long (" + std::to_string(content.size()) + " bytes, max " +
                    std::to_string(v.capacity) + ")");
    const size_t capacityBits = size_t(v.dataCodewords) * 8;
    BitWriter w;
    w.put(0b0100, 4);
    // An 8-bit length is right for byte mode up to version 9 only; larger versions need 16 bits.
    w.put(uint32_t(content.size()), 8);
    for (char c : content) w.put(uint8_t(c), 8);
    w.put(0, int(std::min<size_t>(4, capacityBits - w.size())));
    if (w.size() % 8) w.put(0, int(8 - w.size() % 8));
    // The XOR flips pad between 0xEC and 0x11. Two content bytes in version 1 leave 12 of the 16
    // codewords to fill.
    for (uint8_t pad = 0xEC; w.size() < capacityBits; pad ^= 0xEC ^ 0x11) w.put(pad, 8);
    const std::vector<uint8_t> data = w.bytes();

    std::vector<blk> blocks;
    size_t at = 0;
    for (const auto& g : v.groups) {
        for (int b = 0; b < g.blocks; ++b) {
            blk k;
            // Blocks take consecutive slices, in version 8 from offsets 0, 38, 76 and 115. Group
            // sizes that exceed dataCodewords would read past the end of data.
            k.data.assign(data.begin() + long(at), data.begin() + long(at + size_t(g.data)));
            at += size_t(g.data);
            k.ec = rsEncode(k.data, g.total - g.data);
            blocks.push_back(std::move(k));
        }
    }
    return blocks;
}

std::vector<uint8_t> buildCodewords(std::string_view content, const VersionInfo& v) {
    const std::vector<blk> blocks = buildBlocks(content, v);
    std::vector<uint8_t> out;
    auto interleave = [&](auto part) {
        size_t longest = 0;
        for (const blk& b : blocks) longest = std::max(longest, part(b).size());
        // Takes codeword i of each block in turn and passes over blocks already used up: in
        // version 8, position 38 exists in the last two blocks only.
        for (size_t i = 0; i < longest; ++i)
            for (const blk& b : blocks)
                if (i < part(b).size()) out.push_back(part(b)[i]);
    };
    interleave([](const blk& b) -> const std::vector<uint8_t>& { return b.data; });
    interleave([](const blk& b) -> const std::vector<uint8_t>& { return b.ec; });
    return out;
}

Matrix buildMatrix(const VersionInfo& v) {
    Matrix m(v.size);
    const int n = v.size;
    finderPattern(m, 0, 0);
    finderPattern(m, n - 7, 0);
    finderPattern(m, 0, n - 7);
    for (int i = 8; i < n - 8; ++i) {
        m.setFunction(6, i, i % 2 == 0);
        m.setFunction(i, 6, i % 2 == 0);
    }
    const auto& c = v.alignCentres;
    for (size_t i = 0; i < c.size(); ++i) {
        for (size_t j = 0; j < c.size(); ++j) {
            // These three centres fall on finders. Of its four combinations version 2 keeps only
            // (18, 18).
            const bool onFinder = (i == 0 && j == 0) || (i == 0 && j == c.size() - 1) || (i == c.size() - 1 && j == 0);
            if (!onFinder) alignmentPattern(m, c[i], c[j]);
        }
    }
    // Format areas, reserved now and written once the mask is known.
    for (int i = 0; i <= 8; ++i) {
        // Row 8 and column 8 cross the timing lines at index 6; without the test the dark modules
        // there would turn light.
        if (!m.isFunction(8, i)) m.setFunction(8, i, false);
        if (!m.isFunction(i, 8)) m.setFunction(i, 8, false);
    }
    for (int i = 0; i < 8; ++i) m.setFunction(n - 1 - i, 8, false);
    for (int i = 0; i < 7; ++i) m.setFunction(8, n - 1 - i, false);
    // The dark module: 4 * version + 9 equals n - 8, just above the seven modules reserved in
    // column 8.
    m.setFunction(8, 4 * v.version + 9, true);
    if (v.version >= 7) versionInformation(m, v.version);
    return m;
}

void placeDataBits(Matrix& m, const std::vector<uint8_t>& codewords, const VersionInfo& v) {
    const size_t total = codewords.size() * 8 + size_t(v.remainderBits);
    size_t i = 0;
    const int n = m.size;
    for (int right = n - 1; right >= 1; right -= 2) {
        // Column 6 is the vertical timing line and belongs to no pair. The remaining pairs are
        // 5/4, 3/2 and 1/0.
        if (right == 6) right = 5;
        // The rightmost pair goes upwards, the next downwards, and so on.
        const bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < n; ++vert) {
            const int y = upward ? n - 1 - vert : vert;
            for (int j = 0; j < 2; ++j) {
                const int x = right - j;
                if (m.isFunction(x, y)) continue;
                // Past the codewords come the remainder bits: zeros.
                const bool bit = i < codewords.size() * 8 && ((codewords[i / 8] >> (7 - i % 8)) & 1) != 0;
                ++i;
                m.set(x, y, bit);
            }
        }
    }
    // The available modules hold exactly the codewords and the remainder
    // bits; anything else is a wrong table row or a wrong function pattern.
    if (i != total)
        throw Error("qr: version " + std::to_string(v.version) + " has " + std::to_string(i) +
                    " data modules, expected " + std::to_string(total));
}

// Masking is an inversion, so a second call with the same mask undoes the first; chooseMask needs
// a matrix that isn't masked yet.
void applyMask(Matrix& m, int mask) {
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x)
            if (!m.isFunction(x, y) && maskHolds(mask, x, y)) m.set(x, y, !m.dark(x, y));
}

uint16_t formatBits(int mask) {
    const uint32_t data = (0b00u << 3) | uint32_t(mask);  // level M is 00
    uint32_t rem = data;
    // The same division as for the version bits, with a 10-bit remainder. Mask 1 leaves 0x137, and
    // the closing XOR turns 0x537 into 0x5125.
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return uint16_t(((data << 10) | rem) ^ 0x5412);
}

void writeFormatInfo(Matrix& m, int mask) {
    const uint16_t bits = formatBits(mask);
    auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    const int n = m.size;
    // Around the top-left finder: down column 8, then leftwards along row 8.
    for (int i = 0; i <= 5; ++i) m.setFunction(8, i, bit(i));
    // The timing lines own index 6 in both directions, so bit 6 goes to y = 7 and, in row 8, bit 9
    // goes to x = 5.
    m.setFunction(8, 7, bit(6));
    m.setFunction(8, 8, bit(7));
    m.setFunction(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) m.setFunction(14 - i, 8, bit(i));
    // The second copy, split between the other two finders.
    for (int i = 0; i < 8; ++i) m.setFunction(n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) m.setFunction(8, n - 15 + i, bit(i));
    m.setFunction(8, n - 8, true);
}

int penaltyScore(const Matrix& m) {
    const int n = m.size;
    int score = 0;
    // Runs and finder-like sequences, over rows (line = y, pos = x) and columns.
    static constexpr std::array<bool, 11> kFinder = {true, false, true,  true,  true, false,
                                                     true, false, false, false, false};
    for (int pass = 0; pass < 2; ++pass) {
        for (int line = 0; line < n; ++line) {
            auto at = [&](int pos) { return pass == 0 ? m.dark(pos, line) : m.dark(line, pos); };
            int run = 1;
            // pos runs one past the end so that a run touching the edge is scored too. A run of 5
            // costs 3, one of 7 costs 5.
            for (int pos = 1; pos <= n; ++pos) {
                if (pos < n && at(pos) == at(pos - 1)) {
                    ++run;
                    continue;
                }
                if (run >= 5) score += 3 + (run - 5);
                run = 1;
            }
            // Only windows wholly inside the symbol count. The sequence isn't symmetric, so a
            // window matches in one direction at most.
            for (int pos = 0; pos + 11 <= n; ++pos) {
                bool fwd = true, rev = true;
                for (int k = 0; k < 11; ++k) {
                    fwd = fwd && at(pos + k) == kFinder[size_t(k)];
                    rev = rev && at(pos + k) == kFinder[size_t(10 - k)];
                }
                if (fwd) score += 40;
                if (rev) score += 40;
            }
        }
    }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const bool d = m.dark(x, y);
            if (m.dark(x + 1, y) == d && m.dark(x, y + 1) == d && m.dark(x + 1, y + 1) == d) score += 3;
        }
    int dark = 0;
    for (uint8_t v : m.modules) dark += v != 0;
    // Both divisions drop the fraction, so 46 to 54 percent cost nothing and 44 percent costs 10.
    const int p = dark * 100 / (n * n);
    score += std::abs(p - 50) / 5 * 10;
    return score;
}

int chooseMask(Matrix& m) {
    int best = -1, bestScore = 0;
    for (int mask = 0; mask < 8; ++mask) {
        // Each mask is tried on a copy with its own format bits in place, since those count in the
        // score too. On a tie the lower number stays.
        Matrix candidate = m;
        applyMask(candidate, mask);
        writeFormatInfo(candidate, mask);
        const int s = penaltyScore(candidate);
        if (best < 0 || s < bestScore) {
            best = mask;
            bestScore = s;
        }
    }
    applyMask(m, best);
    writeFormatInfo(m, best);
    return best;
}

Symbol encode(std::string_view content) {
    const VersionInfo& v = chooseVersion(content.size());
    Symbol s;
    s.version = v.version;
    s.matrix = buildMatrix(v);
    placeDataBits(s.matrix, buildCodewords(content, v), v);
    s.mask = chooseMask(s.matrix);
    return s;
}

std::string render(const Symbol& s, int scale) {
    // Beyond this the image is megabytes for a code read across a room.
    constexpr int kMaxScale = 64;
    if (scale < 1 || scale > kMaxScale)
        throw Error("qr: bad scale " + std::to_string(scale) + " (1 to " + std::to_string(kMaxScale) + ")");
    // Four light modules on each side: version 1 at scale 8 gives 8 * (21 + 8) = 232 pixels.
    const int side = scale * (s.matrix.size + 8);
    std::vector<uint8_t> pixels(size_t(side) * size_t(side), 255);
    for (int y = 0; y < s.matrix.size; ++y)
        for (int x = 0; x < s.matrix.size; ++x) {
            if (!s.matrix.dark(x, y)) continue;
            for (int py = 0; py < scale; ++py) {
                uint8_t* row = pixels.data() + size_t((y + 4) * scale + py) * size_t(side) + size_t((x + 4) * scale);
                std::fill(row, row + scale, uint8_t(0));
            }
        }

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(side);
    img.height = png_uint_32(side);
    img.format = PNG_FORMAT_GRAY;
    png_alloc_size_t bytes = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&img, nullptr, &bytes, 0, pixels.data(), side, nullptr)) {
        const std::string msg = img.message;
        png_image_free(&img);
        throw Error(msg);
    }
    std::string out(bytes, '\0');
    // bytes goes in as the size of the buffer and comes out as the size written, to which out is
    // then cut.
    if (!png_image_write_to_memory(&img, out.data(), &bytes, 0, pixels.data(), side, nullptr)) {
        const std::string msg = img.message;
        png_image_free(&img);
        throw Error(msg);
    }
    png_image_free(&img);
    out.resize(bytes);
    return out;
}

std::string PNG(std::string_view content, int scale) { return render(encode(content), scale); }

} // namespace velmo::web::qr
