/*
 * Finds the executable's folder through the /proc/self/exe link, and falls back to "." when the
 * link cannot be read.
 */
#include "platform/bundle.h"

#include <limits.h>
#include <unistd.h>

namespace orvell {

std::string bundleFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace orvell
