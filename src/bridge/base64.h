#pragma once
// Standard base64 (RFC 4648 alphabet, "=" fill, no line breaks). Decoding is strict: any character outside
// the alphabet (line breaks and spaces included), a length that is not a multiple of four, or misplaced
// fill rejects the whole text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

// Characters base64Encode makes for `size` bytes.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes base64Length(size) characters at `out`.
void base64EncodeTo(const std::uint8_t* data, std::size_t size, char* out);
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace orvell
