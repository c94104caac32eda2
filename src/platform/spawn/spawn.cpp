/*
 * Starts programs through posix_spawn in a session of their own; both public overloads differ only
 * in the environment they pass to spawnWith.
 */
#include "platform/spawn/spawn.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>

extern char** environ;

namespace orvell {

namespace {
// The pointer arrays borrow the callers' strings, which need to live only until posix_spawn
// returns.
bool spawnWith(const std::vector<std::string>& argv, char** env) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    // Own session: the child is not ended with our process group, and restores default signal handling.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Does not search PATH, so argv[0] must be a path. Failure comes back as a non-zero error
    // number, not through errno.
    int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), env);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}
}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) { return spawnWith(argv, environ); }

bool spawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    // The null ends the list; an empty `environment` therefore gives the child no variables at
    // all.
    env.push_back(nullptr);
    return spawnWith(argv, env.data());
}

}  // namespace orvell
