/*
 * Turns paths, names, JSON and signature text into the answers and folder names an install needs.
 * Build numbers and process ids are both read by decimalNumber, so unreadable text becomes an
 * absent value instead of zero. installableBuild relies on that: an absent signed or bundle build
 * refuses the install, while an absent offer merely skips that comparison.
 */
#include "update/install_rules.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "app/relocation.h"

namespace orvell {

std::optional<std::int64_t> decimalNumber(std::string_view text) {
    // Eighteen nines still fit in 64 signed bits, so the loop needs no overflow check.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool packageManaged(const std::string& bundlePath) {
    return bundlePath.rfind("/usr/", 0) == 0 && bundlePath.rfind("/usr/local/", 0) != 0;
}

bool installLocationAllowed(const std::string& bundlePath, bool parentWritable) {
    return parentWritable && !packageManaged(bundlePath);
}

std::string bundleParent(const std::string& path) { return parentFolder(path); }

std::string updateFolder(const std::string& tempDirectory, std::int64_t pid) {
    std::string base = tempDirectory.empty() ? "/tmp" : tempDirectory;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A base of "/" is left whole by the loop and emptied here, to avoid a double slash.
    // "/var/tmp//" with pid 42 gives "/var/tmp/ondix-update-42".
    return (base == "/" ? "" : base) + "/ondix-update-" + std::to_string(pid);
}

std::string workFolder(const std::string& bundlePath, bool besideUsable, const std::string& tempDirectory,
                       std::int64_t pid) {
    if (!besideUsable) return updateFolder(tempDirectory, pid);
    std::string parent = bundleParent(bundlePath);
    return (parent == "/" ? "" : parent) + "/.orvell-update-" + std::to_string(pid);
}

std::optional<std::int64_t> bundleBuild(const std::optional<std::string>& infoJson) {
    if (!infoJson) return std::nullopt;
    // With exceptions switched off, malformed JSON yields a discarded value, which the object test
    // below turns away.
    nlohmann::json doc = nlohmann::json::parse(*infoJson, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("CFBundleVersion");
    if (it == doc.end()) return std::nullopt;
    if (it->is_string()) return decimalNumber(it->get_ref<const std::string&>());
    // Goes through text so that the 18-digit limit applies to numbers as well. Negative and
    // fractional values fall through to absent.
    if (it->is_number_unsigned()) return decimalNumber(std::to_string(it->get<std::uint64_t>()));
    return std::nullopt;
}

std::optional<std::int64_t> signedBuild(const std::string& trustedComment) {
    // Words separated by spaces; the word after "build" is the build, and it must be the only one.
    std::vector<std::string_view> words;
    std::string_view rest = trustedComment;
    while (!rest.empty()) {
        // A space at position 0 comes from a leading or repeated space and adds no word.
        auto space = rest.find(' ');
        if (space != 0) words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    std::optional<std::int64_t> found;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "build") continue;
        auto n = decimalNumber(words[i + 1]);
        // A second "build" makes the comment ambiguous even when both numbers agree: "build 12
        // build 12" gives nothing.
        if (!n || found) return std::nullopt;
        found = n;
    }
    return found;
}

bool installableBuild(std::optional<std::int64_t> signedBuild, std::optional<std::int64_t> bundleBuild,
                      std::int64_t running, std::optional<std::int64_t> offered) {
    if (!signedBuild || !bundleBuild || *signedBuild != *bundleBuild) return false;
    if (*bundleBuild <= running) return false;
    return !offered || *offered == *bundleBuild;
}

std::optional<std::int64_t> leftoverPid(const std::string& name) {
    for (std::string_view prefix : {"Orvell.app.old-", "Orvell.app.new-", ".orvell-update-", "ondix-update-"}) {
        // Everything after the prefix must be digits: "ondix-update-42" gives 42,
        // "ondix-update-42.tmp" nothing.
        if (name.rfind(prefix, 0) == 0) return decimalNumber(std::string_view(name).substr(prefix.size()));
    }
    return std::nullopt;
}

}  // namespace orvell
