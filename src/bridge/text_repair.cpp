/*
 * Copies text into a new string, putting the replacement character where UTF-8 is broken or a
 * surrogate escape stands alone. One helper measures the sequence at a position and another reads
 * four hex digits, and the two repair loops advance by what these report. The JSON pass runs the
 * byte repair first, so its search for escapes works on well-formed UTF-8.
 */
#include "bridge/text_repair.h"

#include <cstdint>
#include <optional>

namespace orvell {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or 0 (then one byte is replaced and the scan resumes
// at the next byte, which for a cut sequence is the start of what follows).
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte (Unicode table 3-7)
    // 0xC0 and 0xC1 could only begin overlong forms, so they end in the last branch together with
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Refuses a sequence cut by the end of the text before the reads below could pass that end.
    if (i + need > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < need; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return need;
}

std::optional<unsigned> hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}
}  // namespace

std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequenceLength(text, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string repairJsonText(std::string_view json) {
    std::string text = repairUtf8(json);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text, i, 2);  // any other escape, including "\\", is kept whole
            ++i;
            continue;
        }
        auto unit = hex4(text, i + 2);
        // Only the backslash and the "u" are copied here; the digits, valid or not, follow as
        // ordinary characters on later turns.
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        if (*unit <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
            auto next = hex4(text, i + 8);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                out.append(text, i, 12);  // a proper pair
                i += 11;
                continue;
            }
        }
        out += "\\uFFFD";
        i += 5;
    }
    return out;
}

}  // namespace orvell
