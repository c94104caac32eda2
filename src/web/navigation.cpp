#include "web/navigation.h"

#include <cctype>
#include <cstdio>

namespace orvell {

namespace {
// Said once: a page tried to hand an address to the system without the operator.
void logRefusedLaunch() {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr,
                 "Orvell: an address was not handed to the system: only a click or key in a page of the server "
                 "opens the browser or another program\n");
    std::fflush(stderr);
}
}  // namespace

ActionDecision decideNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                      const HostSetting& server, NavigationSource source) {
    if (shouldDownload) return {Policy::Download, std::nullopt};
    if (!url) return {Policy::Allow, std::nullopt};
    auto parts = parseUrl(*url);
    if (!parts) return {Policy::Allow, std::nullopt};
    const std::string& scheme = parts->scheme;
    // What leaves the program goes only on the operator's own action in a page of the server, in its own
    // frame; a page of another origin, or a frame inside a server page (another site's, a data: or sandboxed
    // one), cannot start programs or the browser, not even on a click of the operator's.
    auto leave = [&]() -> ActionDecision {
        if (source.userGesture && source.serverPage && source.inputInServerDocument) return {Policy::Cancel, *url};
        logRefusedLaunch();
        return {Policy::Cancel, std::nullopt};
    };
    if (scheme == "http" || scheme == "https") {
        if (!isOwnServer(*parts, server)) return leave();
        return {Policy::Allow, std::nullopt};
    }
    // A blob: document has the origin of the page that made it: only the server's may show here.
    if (scheme == "blob") return {senderAllowed(*url, server) ? Policy::Allow : Policy::Cancel, std::nullopt};
    // about: and data: documents take an origin from whoever navigates; a page of the server may still use
    // them in its frames.
    if (scheme == "data" || scheme == "about")
        return {source.serverPage ? Policy::Allow : Policy::Cancel, std::nullopt};
    return leave();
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
