/*
 * Answers trust questions about a page's frames and documents from the origins, flags and serials
 * passed in, keeping no state of its own.
 */
#include "bridge/frame_trust.h"

namespace orvell::frame_trust {

bool serverDocument(std::string_view serverOrigin, std::string_view documentOrigin) {
    // Without the empty check, an empty document origin would equal an unset server origin.
    return !serverOrigin.empty() && documentOrigin != "null" && documentOrigin == serverOrigin;
}

std::string subframeOrigin(std::string_view documentOrigin, bool sandboxed) {
    return sandboxed ? std::string("null") : std::string(documentOrigin);
}

std::string firstForeignOrigin(std::string_view serverOrigin, const std::vector<std::string>& frameOrigins) {
    for (const auto& origin : frameOrigins)
        if (origin != serverOrigin) return origin;
    return {};
}

bool inputInServer(bool reachedMainFrame, bool documentTrusted) { return reachedMainFrame && documentTrusted; }

bool postCounts(bool documentTrusted, std::uint64_t serialNow, std::uint64_t madeFor) {
    return documentTrusted && serialNow == madeFor;
}

std::optional<std::size_t> descriptorPage(const std::vector<PageView>& pages) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageView& page = pages[i];
        if (page.serial == 0) continue;
        // The scan goes on after the first match because a later page can still veto: serials 0, 5
        // and 7, with foreign frames in the last, give none.
        if (!page.trusted || page.foreignFrames) return std::nullopt;
        if (!found) found = i;
    }
    return found;
}

}  // namespace orvell::frame_trust
