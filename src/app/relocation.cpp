/*
 * Renames a bundle within its own folder and starts it again from there. relocateIfNeeded asks
 * relocationTarget for a free path, renames, spawns the delayed relaunch and ends this process, in
 * that order, because the relaunch command names the new path.
 */
#include "app/relocation.h"

namespace orvell {

namespace {
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string parentFolder(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::optional<std::string> relocationTarget(const std::string& bundlePath, const Environment& env, System& sys) {
    if (lastComponent(bundlePath) == kBundleName) return std::nullopt;
    if (bundlePath.find("/build/") != std::string::npos) return std::nullopt;
    if (env.count("ONDIX_TEST")) return std::nullopt;
    std::string folder = parentFolder(bundlePath);
    // Appended rather than "/" + name: GCC 12 at -O3 reports a false -Wrestrict for a literal + temporary.
    std::string target = folder == "/" ? std::string() : folder;
    // At the top the folder part is empty, so the slash is not doubled: "/Orvell 2.app" gives
    // "/Orvell.app".
    target += '/';
    target += kBundleName;
    if (sys.exists(target)) return std::nullopt;
    return target;
}

std::vector<std::string> relaunchCommand(const std::string& target) {
    // The "sh" after the script fills $0, which makes the target $1. The quotes keep a path with
    // spaces in one piece.
    return {"/bin/sh", "-c", "sleep 1; exec \"$1/orvell\"", "sh", target};
}

bool relocateIfNeeded(System& sys, Shell& shell, const Environment& env) {
    std::string bundle = sys.bundlePath();
    auto target = relocationTarget(bundle, env, sys);
    if (!target) return false;
    // After a failed rename nothing is spawned or ended, and launching goes on under the old name.
    if (!sys.rename(bundle, *target)) return false;
    (void)sys.spawnDetached(relaunchCommand(*target));
    shell.terminate();
    return true;
}

}  // namespace orvell
