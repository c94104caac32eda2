#pragma once
// Just enough URL reading for host comparisons: scheme, host and port of an absolute URL as WebKit gives it.
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct UrlParts {
    std::string scheme;              // as written (WebKit normalises to lower case)
    bool hasAuthority = false;       // "//" followed
    std::string host;                // without brackets for IPv6; empty when none
    std::optional<int> port;         // explicit port, when given and valid
    bool badPort = false;            // a port was written but is not a number in 0-65535
};

// Absent when the text has no scheme ("name:" at the start).
std::optional<UrlParts> parseUrl(std::string_view url);

// The server setting: "host" or "host:port" ("[v6]:port" for IPv6 literals).
struct HostSetting {
    std::string host;
    std::optional<int> port;
};
HostSetting parseHostSetting(std::string_view setting);

// Whether a web URL (http or https) is on the program's own server. Without a port in the setting, only the
// host is compared (exactly); with one, the URL's port (or its scheme's default) must match as well.
bool isOwnServer(const UrlParts& url, const HostSetting& server);

// The bridge accepts messages only from a web view that shows an https page of the own server.
bool senderAllowed(std::string_view currentUri, const HostSetting& server);

}  // namespace orvell
