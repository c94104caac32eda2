#pragma once
// A bundle copied under another name ("Orvell 2.app") renames itself to "Orvell.app" and relaunches.
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace orvell {

inline constexpr const char* kBundleName = "Orvell.app";

// The path to move the bundle to, or absent when the check ends here.
std::optional<std::string> relocationTarget(const std::string& bundlePath, const Environment& env, System& sys);

// The detached command that starts the bundle at `target` about a second later. The path travels as a
// positional argument, never inside the script text.
std::vector<std::string> relaunchCommand(const std::string& target);

// The folder holding `path` ("." for a bare name, "/" at the top); trailing slashes are ignored.
std::string parentFolder(const std::string& path);

// Runs the whole check; true when the program is moving and must stop launching.
bool relocateIfNeeded(System& sys, Shell& shell, const Environment& env);

}  // namespace orvell
