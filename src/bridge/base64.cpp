/*
 * Converts bytes to base64 text and back, with lookup tables built at compile time. Encoding takes
 * three bytes at a time through the pair table and finishes a remainder of one or two bytes from
 * the plain alphabet. Decoding uses the reverse table and gives up at the first character that
 * does not fit.
 */
#include "bridge/base64.h"

#include <array>

namespace orvell {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its place in the alphabet, or to -1 when it is not part of it. The
// unsigned index matters, since a plain char may be negative.
constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = makeTable();

// Two characters for each twelve bits: half the lookups of one character at a time.
struct Pairs {
    char text[4096][2];
};
// Entry i holds the characters for its upper and lower six bits: 1238 is 19 * 64 + 22, which gives
// "TW".
constexpr Pairs makePairs() {
    Pairs p{};
    for (int i = 0; i < 4096; ++i) {
        p.text[i][0] = kAlphabet[i >> 6];
        p.text[i][1] = kAlphabet[i & 63];
    }
    return p;
}
constexpr Pairs kPairs = makePairs();
}  // namespace

// The caller provides room for base64Length(size) characters; no terminator is written.
void base64EncodeTo(const std::uint8_t* data, std::size_t size, char* out) {
    std::size_t o = 0, i = 0;
    for (; i + 3 <= size; i += 3) {
        // The bytes of "Man" make 0x4D616E. The upper twelve bits, 0x4D6, give "TW" and the lower,
        // 0x16E, give "Fu".
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        const char* hi = kPairs.text[n >> 12];
        const char* lo = kPairs.text[n & 4095];
        out[o] = hi[0];
        out[o + 1] = hi[1];
        out[o + 2] = lo[0];
        out[o + 3] = lo[1];
        o += 4;
    }
    std::size_t rest = size - i;
    if (rest > 0) {
        // Missing bytes count as zero bits, and "=" stands for the characters they would have
        // filled: a lone "M" becomes "TQ==".
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
        out[o++] = kAlphabet[(n >> 18) & 63];
        out[o++] = kAlphabet[(n >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out[o++] = '=';
    }
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out(base64Length(size), '\0');
    base64EncodeTo(data, size, out.data());
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // At most two fill characters are counted; a third one, as in "A===", lies before the allowed
    // places and is refused in the loop.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Fill only at the very end, and only in the last one or two places.
                if (!last || k < 4 - pad) return std::nullopt;
                // Fill still shifts six zero bits in, so the real bytes stay at the same positions
                // for the pushes below.
                n <<= 6;
                continue;
            }
            std::int8_t v = kTable[static_cast<unsigned char>(c)];
            if (v < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Only the last group is shortened: "TQ==" has pad 2 and yields one byte, pad 1 yields
        // two. Empty text skips the loop and gives an empty vector, not a failure.
        if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace orvell
