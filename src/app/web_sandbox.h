#pragma once
// The web engine's page processes run in its bubblewrap sandbox. The engine mounts the system folders, the
// display and the sound server itself; this says what else a page process needs to see, read-only: the
// bundle's Resources (the page extension lives there), GStreamer's registry and the user's own plugins,
// and the user's fonts. Nothing else of the user's files: media reach the page process as descriptors the
// program hands it, never by path.
#include <map>
#include <string>
#include <vector>

namespace orvell {

// "0" turns the sandbox off (a benchmark's baseline, or a machine where it misbehaves).
inline constexpr const char* kSandboxVariable = "ORVELL_WEB_SANDBOX";

bool sandboxWanted(const std::map<std::string, std::string>& env);

// The paths to make visible, each absolute, without duplicates, and never one the engine refuses (the root,
// the home folder or /home itself, anything under /proc, /sys or /dev). Whether each exists is the
// caller's to check. `resources`: the bundle's Resources folder.
std::vector<std::string> sandboxPaths(const std::map<std::string, std::string>& env, const std::string& resources);

// Said once on standard error when the sandbox is wanted and cannot start.
inline constexpr const char* kSandboxUnavailable =
    "Orvell: the web engine's sandbox cannot start here (%s): page processes run without it, so a page that "
    "takes over one can read every file this user can\n";

}  // namespace orvell
