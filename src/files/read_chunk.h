#pragma once
// One chunk of a file: opened, read and closed per request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/opened_file.h"

namespace orvell {

// Absent when the file cannot be opened, or is no longer the file bound (openBound). A negative length, an
// offset at or past the end, or a failed read give zero bytes; fewer bytes than asked mean the end was
// reached.
std::optional<std::vector<std::uint8_t>> readChunk(const OpenedFile& file, std::uint64_t offset,
                                                   std::int64_t length);

}  // namespace orvell
