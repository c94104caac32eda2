#pragma once
// Text that comes from outside the program (device names, page messages) made safe for JSON: invalid
// UTF-8 and unpaired UTF-16 surrogates become U+FFFD, so one odd character never costs a whole reply.
#include <string>
#include <string_view>

namespace orvell {

// Every byte sequence that is not well-formed UTF-8 (stray continuation bytes, cut sequences, overlong
// forms, encoded surrogates, values above U+10FFFF) becomes U+FFFD, one for each byte that is not used.
std::string repairUtf8(std::string_view text);

// JSON text in which every "\uD800"-"\uDFFF" escape that is not part of a high+low pair becomes "\uFFFD",
// and invalid UTF-8 is repaired as above. Escapes are recognised only where a backslash starts one.
std::string repairJsonText(std::string_view json);

}  // namespace orvell
