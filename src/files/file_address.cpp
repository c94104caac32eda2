/*
 * Translates between open keys, file URIs and local paths, and works out the reply to a byte range
 * request. The address readers compare the prefix without regard to case, drop any query or
 * fragment, and return nothing for a form they do not accept. The range planner only does
 * arithmetic on the given size and touches no file. The small helpers at the top are shared by
 * these functions and keep no state.
 */
#include "files/file_address.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace orvell {

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // signed char gives for bytes above 0x7F.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> number(std::string_view text) {
    // Nineteen digits always fit in 64 unsigned bits, so the sum below cannot wrap around.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

std::string fileAddress(const std::string& key) { return kFileAddressPrefix + key; }

std::optional<std::string> keyFromAddress(std::string_view uri) {
    std::string_view prefix = kFileAddressPrefix;
    if (uri.size() < prefix.size() || lower(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
    std::string_view key = uri.substr(prefix.size());
    key = key.substr(0, key.find_first_of("?#"));
    // The key is not percent-decoded, so the slash test sees exactly the text that is returned.
    if (key.empty() || key.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(key);
}

std::optional<std::string> pathFromFileUri(std::string_view uri) {
    if (uri.size() < 7 || lower(uri.substr(0, 7)) != "file://") return std::nullopt;
    std::string_view rest = uri.substr(7);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host = lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    // Cutting before decoding keeps an escaped "%3F" or "%23" as part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Both hex digits must lie inside the text; "%4" at the end is refused, while "%41" at
            // the end gives "A".
            if (i + 2 >= rest.size()) return std::nullopt;
            int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char c = static_cast<char>(hi * 16 + lo);
            // A NUL would end the path early in system calls that take C strings, so the name
            // opened would differ from the one checked.
            if (c == '\0') return std::nullopt;
            path += c;
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

std::string contentTypeFor(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"mp3", "audio/mpeg"},   {"wav", "audio/wav"},        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},    {"flac", "audio/flac"},      {"ogg", "audio/ogg"},
        {"aif", "audio/aiff"},   {"aiff", "audio/aiff"},      {"caf", "audio/x-caf"},
        {"mp4", "video/mp4"},    {"m4v", "video/x-m4v"},      {"mov", "video/quicktime"},
        {"webm", "video/webm"},  {"mkv", "video/x-matroska"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},  {"json", "application/json"}, {"txt", "text/plain; charset=utf-8"},
    };
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    // A name such as ".mp3" counts as having no extension, and the folder part was removed above
    // so that a dot in a folder name is not used.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    auto it = types.find(lower(name.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

RangePlan planRange(std::optional<std::string_view> rangeHeader, std::uint64_t size) {
    RangePlan whole{200, 0, size, {}};
    if (!rangeHeader) return whole;
    std::string_view h = trim(*rangeHeader);
    if (h.size() < 6 || lower(h.substr(0, 6)) != "bytes=") return whole;
    h = trim(h.substr(6));
    if (h.find(',') != std::string_view::npos) return whole;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {
        auto suffix = number(b);
        if (!suffix) return whole;
        // An empty file has no last byte, so this return also protects the size - 1 below from
        // wrapping.
        if (*suffix == 0 || size == 0) return {416, 0, 0, "bytes */" + std::to_string(size)};
        // A suffix longer than the file is cut to its size: for 1000 bytes, "-200" gives 800 to
        // 999 and "-5000" gives 0 to 999.
        first = size - std::min(*suffix, size);
        last = size - 1;
    } else {
        auto f = number(a);
        if (!f) return whole;
        first = *f;
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else {
            auto l = number(b);
            if (!l || *l < first) return whole;
            // An end past the file is pulled back to the last byte: "900-2000" of 1000 bytes
            // becomes 900 to 999, a length of 100.
            last = std::min(*l, size == 0 ? 0 : size - 1);
        }
        // Also catches every start in an empty file, where the placeholder 0 in last must not
        // reach the reply.
        if (first >= size) return {416, 0, 0, "bytes */" + std::to_string(size)};
    }
    return {206, first, last - first + 1,
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
}

}  // namespace orvell
