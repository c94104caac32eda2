#pragma once
// What the main web view may load. Pure decisions; the GTK layer applies them.
#include <optional>
#include <string>

#include "bridge/url.h"

namespace orvell {

enum class Policy { Cancel = 0, Allow = 1, Download = 2 };

struct ActionDecision {
    Policy policy = Policy::Allow;
    // When set, hand this address to the system's default handler.
    std::optional<std::string> openExternally;
};

// `url` is absent for a request without one.
ActionDecision decideNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                      const HostSetting& server);

// `contentDisposition` is absent when the response is not HTTP or has no such header.
Policy decideNavigationResponse(bool canShowMimeType, const std::optional<std::string>& contentDisposition);

// Code of a cancelled load: never replaces the page.
inline constexpr int kCancelledCode = -999;

}  // namespace orvell
