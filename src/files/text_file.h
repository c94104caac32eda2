#pragma once
// Whole-file reads and atomic writes of small text files (launch values, scripts, outcomes).
#include <optional>
#include <string>

namespace orvell {

// Whole file as bytes; absent when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
// Written aside and moved into place; a link is followed and kept; a target that exists and is not a
// regular file (a terminal, a pipe) is written directly; /dev/stdout and /dev/stderr go through the open
// descriptors. Failures are ignored.
void writeTextAtomic(const std::string& path, const std::string& text);

}  // namespace orvell
