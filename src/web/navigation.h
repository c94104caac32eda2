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

// Who is navigating: whether the engine says the user started it (a click, a key), whether the web view
// shows a page of the server now, and whether the operator's latest input went to that page's own frame. The
// engine says neither which frame navigates nor which page asked: a "user gesture" in a frame of another site
// inside the server's page is that frame's.
struct NavigationSource {
    bool userGesture = false;
    bool serverPage = false;
    bool inputInServerDocument = false;
};

// `url` is absent for a request without one. Addresses go to the system only when the operator started the
// navigation in the server page's own frame; blob: addresses only with the server's origin;
// about: and data: documents only from a server page (a frame inside it).
ActionDecision decideNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                      const HostSetting& server, NavigationSource source);

// `contentDisposition` is absent when the response is not HTTP or has no such header.
Policy decideNavigationResponse(bool canShowMimeType, const std::optional<std::string>& contentDisposition);

// Code of a cancelled load: never replaces the page.
inline constexpr int kCancelledCode = -999;

}  // namespace orvell
