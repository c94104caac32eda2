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

// Whether a URL is on the program's own server: https, the host exactly, and the port of the setting (443
// when the setting names none). Plain http of the same host is not the server: anyone on the way can
// rewrite it.
bool isOwnServer(const UrlParts& url, const HostSetting& server);

// The serialised origin of the server's pages: "https://host", with ":port" unless the port is 443.
std::string serverOrigin(const HostSetting& server);

// The serialised origin of a document at `url` as the engine writes it ("scheme://host[:port]", the
// scheme's default port left out; a blob: address has the origin of the address inside it). Absent for
// addresses whose documents get an opaque or inherited origin (about:, data:, file:, ...).
std::optional<std::string> originOf(std::string_view url);

// Whether a document at `uri` is a page of the own server (its origin is exactly the server's).
bool senderAllowed(std::string_view uri, const HostSetting& server);

}  // namespace orvell
