#pragma once
// One chunk of a file: opened, read and closed per request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

// Absent when the file cannot be opened. A negative length, an offset at or past the end, or a failed
// read give zero bytes; fewer bytes than asked mean the end was reached.
std::optional<std::vector<std::uint8_t>> readChunk(const std::string& path, std::uint64_t offset,
                                                   std::int64_t length);

}  // namespace orvell
