#pragma once
// Where the running program's bundle is: the folder that holds the executable.
#include <string>

namespace orvell {

std::string bundleFolder();

}  // namespace orvell
