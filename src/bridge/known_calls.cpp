#include "bridge/known_calls.h"

#include <cstdint>
#include <cstring>

namespace orvell {

namespace {
constexpr char kString = '\x01';
constexpr char kNumber = '\x02';
constexpr char kJsonString = '\x03';
constexpr char kByteArray = '\x04';

// Characters that stand for themselves between quotes: printable ASCII but the quote and the backslash
// (no escapes, no line terminators).
bool plainStringChar(char c, char quote) { return c >= 0x20 && c <= 0x7E && c != quote && c != '\\'; }

// Where the run of plain characters that starts at `from` ends. A chunk of a file is a megabyte of them, so
// eight are looked at together while none of them stands out.
std::size_t plainRunEnd(std::string_view text, std::size_t from, char quote) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t quotes = ones * static_cast<unsigned char>(quote), backslashes = ones * '\\';
    auto hasZero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t t = from;
    while (t + 8 <= text.size()) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + t, 8);
        std::uint64_t below = (w - ones * 0x20) & ~w & highs;  // a byte under 0x20
        std::uint64_t above = ((w + ones) | w) & highs;         // a byte of 0x7F or more
        if (below | above | hasZero(w ^ quotes) | hasZero(w ^ backslashes)) break;
        t += 8;
    }
    while (t < text.size() && plainStringChar(text[t], quote)) ++t;
    return t;
}
}  // namespace

const std::vector<KnownCallForm>& knownCallForms() {
    static const std::vector<KnownCallForm> forms = {
        {"udp", "window.__macNet&&__macNet._udp(\x01,\x02,\x01)"},
        {"art", "window.__macNet&&__macNet._art&&__macNet._art(\x01,\x01)"},
        {"pcm", "window.__macAudio&&__macAudio._pcm(\x01,\x01)"},
        {"chunk", "window.__macNet&&__macNet._res(\x02,{\"b64\":\x03})"},
        {"midi", "window.__macMidi&&__macMidi._in(\x01,\x04,\x02)"},
    };
    return forms;
}

std::string knownCallFunction(std::size_t form, std::size_t arrayLength) {
    const std::string pattern = knownCallForms().at(form).pattern;
    std::string params, body;
    int n = 0;
    auto param = [&params](const std::string& name) {
        if (!params.empty()) params += ',';
        params += name;
    };
    for (char c : pattern) {
        if (c == kByteArray) {
            // Built by appending: GCC 12 warns falsely on a literal joined to a temporary string.
            std::string prefix = "a";
            prefix += std::to_string(n++);
            prefix += '_';
            body += '[';
            for (std::size_t i = 0; i < arrayLength; ++i) {
                std::string name = prefix;
                name += std::to_string(i);
                param(name);
                if (i) body += ',';
                body += name;
            }
            body += ']';
        } else if (c == kString || c == kNumber || c == kJsonString) {
            std::string name = "a";
            name += std::to_string(n++);
            param(name);
            body += name;
        } else {
            body += c;
        }
    }
    // Strict, so the call is in tail position and the page's function sees no caller of the program's own
    // (as with a text, whose caller is global code); nothing else in the body depends on the mode.
    std::string out = "(function(";
    out += params;
    out += "){'use strict';return ";
    out += body;
    out += "})";
    return out;
}

std::optional<KnownCall> matchKnownCall(std::string_view text) {
    const auto& forms = knownCallForms();
    for (std::size_t f = 0; f < forms.size(); ++f) {
        std::string_view pattern = forms[f].pattern;
        KnownCall call;
        call.form = f;
        std::size_t t = 0;
        bool ok = true;
        for (std::size_t p = 0; ok && p < pattern.size(); ++p) {
            char want = pattern[p];
            if (want == kString || want == kJsonString) {
                char quote = want == kString ? '\'' : '"';
                if (t >= text.size() || text[t] != quote) { ok = false; break; }
                std::size_t start = ++t;
                t = plainRunEnd(text, t, quote);
                if (t >= text.size() || text[t] != quote) { ok = false; break; }
                KnownCallArg arg;
                arg.text = text.substr(start, t - start);
                call.args.push_back(std::move(arg));
                ++t;
            } else if (want == kByteArray) {
                // "[" then values 0 to 255 without leading zeros, each after the first following ", ", then "]".
                std::size_t start = t;
                if (t >= text.size() || text[t] != '[') { ok = false; break; }
                ++t;
                KnownCallArg arg;
                arg.isBytes = true;
                while (ok && t < text.size() && text[t] != ']') {
                    if (!arg.bytes.empty()) {
                        if (text.compare(t, 2, ", ") != 0) { ok = false; break; }
                        t += 2;
                    }
                    std::size_t digits = t;
                    unsigned value = 0;
                    while (t < text.size() && text[t] >= '0' && text[t] <= '9' && t - digits < 4)
                        value = value * 10 + static_cast<unsigned>(text[t++] - '0');
                    std::size_t len = t - digits;
                    if (len == 0 || len > 3 || (len > 1 && text[digits] == '0') || value > 255 ||
                        arg.bytes.size() >= kKnownCallMaxBytes) {
                        ok = false;
                        break;
                    }
                    arg.bytes.push_back(static_cast<std::uint8_t>(value));
                }
                if (!ok || t >= text.size()) { ok = false; break; }
                ++t;  // the "]"
                arg.text = text.substr(start, t - start);
                call.arrayLength = arg.bytes.size();
                call.args.push_back(std::move(arg));
            } else if (want == kNumber) {
                // A decimal integer as the program writes one: no sign, no leading zero (which would be an
                // octal literal in a page's sloppy script), at most 15 digits so the double holds it exactly.
                std::size_t start = t;
                while (t < text.size() && text[t] >= '0' && text[t] <= '9' && t - start < 16) ++t;
                std::size_t len = t - start;
                if (len == 0 || len > 15 || (len > 1 && text[start] == '0')) { ok = false; break; }
                double value = 0;
                for (std::size_t i = start; i < t; ++i) value = value * 10 + (text[i] - '0');
                KnownCallArg arg;
                arg.isNumber = true;
                arg.text = text.substr(start, len);
                arg.number = value;
                call.args.push_back(std::move(arg));
            } else {
                if (t >= text.size() || text[t] != want) { ok = false; break; }
                ++t;
            }
        }
        if (ok && t == text.size()) return call;
    }
    return std::nullopt;
}

}  // namespace orvell
