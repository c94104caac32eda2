/*
 * Works out the values the program starts with: web addresses made from the host, and the version
 * and build read from the bundle's info text. makeLaunchValues sends the build entry, or "0" when
 * there is none, through parseBuild, so a malformed entry ends as 0.
 */
#include "app/launch_values.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace orvell {

std::int64_t parseBuild(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return 0;
    // Accumulate as a negative number so INT64_MIN parses too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return 0;
        int digit = c - '0';
        // Tested before the multiplication, because signed overflow is undefined. For digit 8 the
        // limit is -922337203685477580, which just lets the lowest value through; for digit 9 it
        // is -922337203685477579, so the same prefix is refused.
        if (value < (lowest + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus gives
    // 0.
    if (value == lowest) return 0;
    return -value;
}

LaunchValues makeLaunchValues(const std::string& host, const std::optional<std::string>& infoJson,
                              const std::string& updateJsonPath, const std::string& updateZipPath) {
    LaunchValues v;
    v.HOST = host;
    v.START = "https://" + host + "/cue/";
    nlohmann::json info;
    if (infoJson) {
        info = nlohmann::json::parse(*infoJson, nullptr, false);
        // Text that fails to parse comes back as a discarded value; it becomes null here, like
        // JSON of another kind, and the defaults stay.
        if (!info.is_object()) info = nlohmann::json();
    }
    std::string buildText = "0";
    if (info.is_object()) {
        auto version = info.find("CFBundleShortVersionString");
        if (version != info.end() && version->is_string()) v.VERSION = version->get<std::string>();
        auto build = info.find("CFBundleVersion");
        if (build != info.end() && build->is_string()) buildText = build->get<std::string>();
    }
    v.BUILD = parseBuild(buildText);
    v.UPDATE_JSON = "https://" + host + updateJsonPath;
    v.UPDATE_ZIP = "https://" + host + updateZipPath;
    return v;
}

}  // namespace orvell
