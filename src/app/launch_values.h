#pragma once
// Process-wide values set once at start and read-only afterwards (safe to read from any thread then).
#include <cstdint>
#include <optional>
#include <string>

namespace orvell {

struct LaunchValues {
    std::string HOST;         // "host" or "host:port"
    std::string START;        // "https://" + HOST + "/cue/"
    std::string VERSION = "1.0";
    std::int64_t BUILD = 0;
    std::string UPDATE_JSON;  // https://HOST + manifest path
    std::string UPDATE_ZIP;   // https://HOST + archive path
};

// Strict decimal: optional single sign, then one or more digits and nothing else, within int64; else 0.
std::int64_t parseBuild(const std::string& text);

// Builds the values from the host setting, the update paths and the text of the bundle's Info.json
// (absent when the file is missing or unreadable). Entries that are missing or not text take the defaults.
LaunchValues makeLaunchValues(const std::string& host, const std::optional<std::string>& infoJson,
                              const std::string& updateJsonPath, const std::string& updateZipPath);

}  // namespace orvell
