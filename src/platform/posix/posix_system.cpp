#include "platform/posix/posix_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "platform/spawn/spawn.h"

extern char** environ;

namespace orvell {

Environment PosixSystem::environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

bool PosixSystem::exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool PosixSystem::rename(const std::string& from, const std::string& to) {
    // Never replaces: the caller checked that nothing is at `to`, and a race must not clobber it.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool PosixSystem::spawnDetached(const std::vector<std::string>& argv) { return orvell::spawnDetached(argv); }

}  // namespace orvell
