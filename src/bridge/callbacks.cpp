/*
 * Builds, as strings, the script calls that carry results and events to functions on a page's
 * window object. Values go in as compact JSON, as escaped text between single quotes, as a list of
 * byte values or as base64 inserted unchanged. Builders that need JSON return nothing when
 * serialising fails, so a caller must test the result before evaluating it. The stream-rate texts
 * must also agree with the patterns in knownCallForms(), which matchKnownCall compares character
 * by character.
 */
#include "bridge/callbacks.h"

#include <cstring>

#include "bridge/base64.h"

namespace orvell {

std::optional<std::string> compactJson(const nlohmann::json& value) {
    try {
        // The strict handler makes dump throw on invalid UTF-8 rather than replace or drop bytes;
        // the catch turns that into an absent value.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string jsStringContent(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            // Not \0: a digit after it would make it an octal escape (\01 is U+0001).
            case '\0': out += "\\x00"; break;
            default:
                // U+2028 and U+2029 end a line in older script grammars: escape them too.
                if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
                    out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the two continuation bytes the escape already stands for; the loop's
                    // own ++i passes the lead byte.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string byteArrayText(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += "]";
    return out;
}

std::optional<std::string> replyCall(std::int64_t id, const nlohmann::json& result) {
    auto json = compactJson(result);
    if (!json) return std::nullopt;
    return "window.__macNet&&__macNet._res(" + std::to_string(id) + "," + *json + ")";
}

std::string chunkReplyCall(std::int64_t id, const std::vector<std::uint8_t>& bytes) {
    // Encoded straight into the text: a chunk is a megabyte or more, and every copy of it costs.
    const std::string head = "window.__macNet&&__macNet._res(" + std::to_string(id) + ",{\"b64\":\"";
    const std::string tail = "\"})";
    // Sized once, then filled in three pieces: 4 bytes take (4 + 2) / 3 * 4 = 8 characters between
    // head and tail. The lengths must add up exactly, or zero characters would stay in the script.
    std::string out(head.size() + base64Length(bytes.size()) + tail.size(), '\0');
    std::memcpy(out.data(), head.data(), head.size());
    base64EncodeTo(bytes.data(), bytes.size(), out.data() + head.size());
    std::memcpy(out.data() + out.size() - tail.size(), tail.data(), tail.size());
    return out;
}

std::string midiInCall(const std::string& endpointId, const std::vector<std::uint8_t>& bytes,
                       std::int64_t timestampMs) {
    // Takes the compiled "midi" form only with at most 64 bytes and a timestamp of 1 to 15 digits
    // without a sign; otherwise it is evaluated as text.
    return "window.__macMidi&&__macMidi._in('" + endpointId + "'," + byteArrayText(bytes) + "," +
           std::to_string(timestampMs) + ")";
}

std::optional<std::string> midiListCall(const nlohmann::json& records) {
    auto json = compactJson(records);
    if (!json) return std::nullopt;
    return "window.__macMidi&&__macMidi._list(" + *json + ")";
}

std::string udpCall(const std::string& host, std::uint16_t port, const std::string& base64) {
    return "window.__macNet&&__macNet._udp('" + host + "'," + std::to_string(port) + ",'" + base64 + "')";
}

std::string artCall(const std::string& host, const std::string& base64) {
    return "window.__macNet&&__macNet._art&&__macNet._art('" + host + "','" + base64 + "')";
}

std::string pcmCall(const std::string& captureKey, const std::string& pcmBase64) {
    // A key that needs escaping gains a backslash, so matchKnownCall refuses the text and it is
    // evaluated as ordinary script.
    return "window.__macAudio&&__macAudio._pcm('" + jsStringContent(captureKey) + "','" + pcmBase64 + "')";
}

std::optional<std::string> openCall(const nlohmann::json& fileRecords) {
    auto json = compactJson(fileRecords);
    if (!json) return std::nullopt;
    // Yields false where the page has no such function, so the evaluation still gives a definite
    // value.
    return "window.__macOpen ? window.__macOpen(" + *json + ") : false";
}

std::string menuRunCall(const std::string& commandId) {
    return "window.__macMenuRun&&__macMenuRun('" + jsStringContent(commandId) + "')";
}

std::string selfTestBody(const std::string& testScript) {
    // Uses await and an outer return, so it must run as the body of an async function. The line
    // breaks keep a trailing // comment in the script from swallowing the code after it.
    return "try { const r = await (async () => {\n" + testScript +
           "\n})(); return JSON.stringify(r); } catch (e) { return 'ERR ' + e; }";
}

bool isValidUtf8(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // The lead byte gives the length and the top bits, and each continuation byte adds six: E2
        // 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> midiShimScript(const std::optional<std::string>& resourceBytes,
                                          const std::string& version) {
    if (!resourceBytes || !isValidUtf8(*resourceBytes)) return std::nullopt;
    const std::string token = "__VER__";
    std::string out;
    out.reserve(resourceBytes->size());
    std::size_t pos = 0;
    for (;;) {
        auto hit = resourceBytes->find(token, pos);
        if (hit == std::string::npos) break;
        out.append(*resourceBytes, pos, hit - pos);
        out += version;
        // Searching resumes after the token in the source, so an inserted version is never scanned
        // itself, even if it contains the token.
        pos = hit + token.size();
    }
    out.append(*resourceBytes, pos, std::string::npos);
    return out;
}

}  // namespace orvell
