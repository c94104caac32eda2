#include "web/navigation.h"

#include <array>
#include <cctype>

namespace orvell {

ActionDecision decideNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                      const HostSetting& server) {
    if (shouldDownload) return {Policy::Download, std::nullopt};
    if (!url) return {Policy::Allow, std::nullopt};
    auto parts = parseUrl(*url);
    if (!parts) return {Policy::Allow, std::nullopt};
    const std::string& scheme = parts->scheme;
    if (scheme == "http" || scheme == "https") {
        if (!isOwnServer(*parts, server)) return {Policy::Cancel, *url};
        return {Policy::Allow, std::nullopt};
    }
    static const std::array<const char*, 3> stays = {"blob", "data", "about"};
    for (const char* s : stays)
        if (scheme == s) return {Policy::Allow, std::nullopt};
    return {Policy::Cancel, *url};
}

Policy decideNavigationResponse(bool canShowMimeType, const std::optional<std::string>& contentDisposition) {
    if (!canShowMimeType) return Policy::Download;
    if (contentDisposition) {
        std::string lower;
        for (char c : *contentDisposition) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("attachment", 0) == 0) return Policy::Download;
    }
    return Policy::Allow;
}

}  // namespace orvell
