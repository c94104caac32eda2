/*
 * Turns a download's origin, suggested name and chosen path into plain values, touching no disk
 * and keeping no state between calls.
 */
#include "web/downloads.h"

namespace orvell {

SaveDialogPlan saveDialogPlan(std::string_view suggested, const std::optional<std::string>& downloadsFolder,
                              std::string_view home) {
    SaveDialogPlan plan;
    plan.name.reserve(suggested.size());
    // One character replaces one, so "../a" becomes ".._a" and passes the dot check below, which
    // compares the whole name.
    for (char c : suggested) plan.name += c == '/' ? '_' : c;
    // "." and ".." are places too.
    if (plan.name == "." || plan.name == "..") plan.name.clear();
    if (downloadsFolder && !downloadsFolder->empty()) {
        plan.folder = downloadsFolder;
    } else if (!home.empty()) {
        // The slash is added only when missing: "/home/u" and "/home/u/" both give
        // "/home/u/Downloads".
        plan.folder = std::string(home) + (home.back() == '/' ? "" : "/") + "Downloads";
    }
    return plan;
}

DownloadStart decideDownload(const DownloadSource& source) {
    if (!source.serverPage) return DownloadStart::Refuse;
    // Tested before the frames, so a foreign frame on the page does not block a download the
    // operator started.
    if (source.operatorAction) return DownloadStart::Ask;
    if (!source.allFramesOfServer) return DownloadStart::Refuse;
    return DownloadStart::AskQuietly;
}

std::optional<std::string> downloadDestination(bool confirmed, const std::optional<std::string>& chosen) {
    if (!confirmed || !chosen || chosen->empty()) return std::nullopt;
    return chosen;
}

std::string partialPath(std::string_view destination, unsigned long long unique) {
    auto slash = destination.rfind('/');
    // The folder keeps its slash: "/a/b.zip" with 7 gives "/a/.b.zip.7.part", and a bare "b.zip"
    // gives ".b.zip.7.part".
    std::string_view folder = slash == std::string_view::npos ? std::string_view{} : destination.substr(0, slash + 1);
    std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
    return std::string(folder) + "." + std::string(name) + "." + std::to_string(unique) + ".part";
}

std::string downloadFailedText(std::string_view description) {
    return std::string(kDownloadFailedPrefix) + std::string(description);
}

}  // namespace orvell
