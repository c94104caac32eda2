#pragma once
#include <string>
#include <vector>

namespace orvell {

// Starts argv[0] with the arguments, in a new session, detached from this process; it outlives us.
bool spawnDetached(const std::vector<std::string>& argv);
// The same with exactly this environment ("NAME=value" items) instead of ours.
bool spawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

}  // namespace orvell
