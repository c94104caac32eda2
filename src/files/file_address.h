#pragma once
// Addresses of opened files. Native files come in as file: URIs; the page may stream an opened file from
// "orvell-file://open/" + open key, with byte ranges. The key is the only name there is: no address
// form can name a path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

inline constexpr const char* kFileScheme = "orvell-file";
inline constexpr const char* kFileAddressPrefix = "orvell-file://open/";

std::string fileAddress(const std::string& key);
// The key of a streaming address; a query or fragment is ignored. Absent for any other form.
std::optional<std::string> keyFromAddress(std::string_view uri);

// The absolute path of a local file: URI ("file:///…" or "file://localhost/…"), percent-decoded. Absent
// for other schemes, remote hosts, relative or NUL-holding paths.
std::optional<std::string> pathFromFileUri(std::string_view uri);

// Content type by the name's extension, in lower case; application/octet-stream when unknown.
std::string contentTypeFor(std::string_view name);

// How to answer a request for a file of `size` bytes with an optional Range header.
struct RangePlan {
    int status = 200;          // 200 whole file, 206 one range, 416 nothing satisfiable
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string contentRange;  // for 206 and 416
};
// One "bytes=" range (first-last, first-, -suffix) is honoured; a header that is not understood, or asks
// for several ranges, gets the whole file, as HTTP allows.
RangePlan planRange(std::optional<std::string_view> rangeHeader, std::uint64_t size);

}  // namespace orvell
