/*
 * Cuts a URL or the server setting into its parts and decides whether an address belongs to the
 * program's server. Both inputs go through the same host and port splitter, so they are compared
 * in the same form. One check compares the parts and the effective port; the other turns both
 * sides into origin text and compares the strings. Schemes and hosts are matched as written,
 * without folding case.
 */
#include "bridge/url.h"

#include <cctype>

namespace orvell {

namespace {
std::optional<int> parsePort(std::string_view text) {
    // At most five digits keeps the value at 99999 or less, so the int cannot overflow before the
    // range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
void splitHostPort(std::string_view hostport, std::string& host, std::optional<int>& port, bool& badPort) {
    std::string_view portText;
    bool hasPort = false;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) {
            host = std::string(hostport);
            return;
        }
        // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give
        // "::1", and the colons inside the address are never taken for the port separator.
        host = std::string(hostport.substr(1, close - 1));
        auto rest = hostport.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') {
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        auto colon = hostport.rfind(':');
        if (colon == std::string_view::npos) {
            host = std::string(hostport);
        } else {
            host = std::string(hostport.substr(0, colon));
            hasPort = true;
            portText = hostport.substr(colon + 1);
        }
    }
    // "host:" with nothing after the colon means the default port.
    if (hasPort && !portText.empty()) {
        port = parsePort(portText);
        badPort = !port.has_value();
    }
}

int defaultPort(const std::string& scheme) { return scheme == "http" ? 80 : 443; }
}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = std::string(url.substr(0, colon));
    auto rest = url.substr(colon + 1);
    // An address such as "about:blank" still parses, with a scheme but no host.
    if (rest.substr(0, 2) != "//") return parts;
    parts.hasAuthority = true;
    rest = rest.substr(2);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // Anything up to the last "@" is user information, so "a@b:8443" yields host "b" and port
    // 8443, not host "a".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    splitHostPort(authority, parts.host, parts.port, parts.badPort);
    return parts;
}

HostSetting parseHostSetting(std::string_view setting) {
    HostSetting s;
    bool bad = false;
    splitHostPort(setting, s.host, s.port, bad);
    return s;
}

bool isOwnServer(const UrlParts& url, const HostSetting& server) {
    // A malformed port leaves the port field empty, which would read as 443 below if badPort were
    // not tested first.
    if (url.scheme != "https" || !url.hasAuthority || url.badPort) return false;
    // Without the empty check, an empty setting would match a URL that has no host.
    if (url.host.empty() || url.host != server.host) return false;
    int port = url.port ? *url.port : defaultPort(url.scheme);
    return port == server.port.value_or(443);
}

namespace {
std::string originText(const std::string& scheme, const std::string& host, std::optional<int> port) {
    // Built by appending: GCC 12 at -O3 reports a false overlap for "x" + a temporary string.
    std::string origin = scheme;
    origin += "://";
    bool literal = host.find(':') != std::string::npos;  // an IPv6 address goes in brackets
    if (literal) origin += '[';
    origin += host;
    if (literal) origin += ']';
    // An absent port and an explicit default one give the same text, so https with port 443 equals
    // https with none, while 8443 is written out.
    if (port && *port != defaultPort(scheme)) {
        origin += ':';
        origin += std::to_string(*port);
    }
    return origin;
}
}  // namespace

std::string serverOrigin(const HostSetting& server) { return originText("https", server.host, server.port); }

std::optional<std::string> originOf(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts) return std::nullopt;
    // Drops the five characters of "blob:" and reads the address inside; if that one has no usable
    // origin, the result is absent too.
    if (parts->scheme == "blob") return originOf(url.substr(5));
    if (parts->scheme != "https" && parts->scheme != "http") return std::nullopt;
    if (!parts->hasAuthority || parts->host.empty() || parts->badPort) return std::nullopt;
    return originText(parts->scheme, parts->host, parts->port);
}

bool senderAllowed(std::string_view uri, const HostSetting& server) {
    auto origin = originOf(uri);
    return origin && *origin == serverOrigin(server);
}

}  // namespace orvell
