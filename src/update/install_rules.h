#pragma once
// The rules of an install: where a bundle may be replaced, where the install works, which build may take
// the place of the running one, and the names an interrupted install leaves behind. Pure, tested as tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

// A number written in decimal digits only (at most 18 of them); absent for anything else.
std::optional<std::int64_t> decimalNumber(std::string_view text);

// Installs under /usr (except /usr/local) belong to the package manager, which updates them; the
// program never swaps them itself, even when it could write there.
bool packageManaged(const std::string& bundlePath);
bool installLocationAllowed(const std::string& bundlePath, bool parentWritable);

std::string bundleParent(const std::string& path);
std::string updateFolder(const std::string& tempDirectory, std::int64_t pid);
// The install's work folder: beside the installed bundle when its folder may take it (same file system, so
// the new bundle moves into place by renaming), else in the temporary directory.
std::string workFolder(const std::string& bundlePath, bool besideUsable, const std::string& tempDirectory,
                       std::int64_t pid);

// The build rules of an install. `CFBundleVersion` of an Info.json (a string of digits or a number).
std::optional<std::int64_t> bundleBuild(const std::optional<std::string>& infoJson);
// The build a publisher signed: "build N" in minisign's trusted comment, which the global signature covers.
std::optional<std::int64_t> signedBuild(const std::string& trustedComment);
// Only a newer build than the running one, the same in the signature and in the bundle, and the one the
// operator was offered (when the install came from an offer): no downgrade, no replay of an old archive.
bool installableBuild(std::optional<std::int64_t> signedBuild, std::optional<std::int64_t> bundleBuild,
                      std::int64_t running, std::optional<std::int64_t> offered);

// The process id in a name that an interrupted install leaves behind: "Orvell.app.old-N", "Orvell.app.new-N",
// ".orvell-update-N" beside the bundle, "ondix-update-N" in the temporary directory.
std::optional<std::int64_t> leftoverPid(const std::string& name);

}  // namespace orvell
