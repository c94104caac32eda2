/*
 * Works out from environment variables which extra paths a page process may see. Candidates are
 * gathered first from the resources folder, the XDG base folders and the GStreamer variables; one
 * loop at the end then trims, filters and deduplicates them all. A new source only has to join the
 * candidates before that loop to get the same checks.
 */
#include "app/web_sandbox.h"

#include <algorithm>

namespace orvell {

namespace {
std::string value(const std::map<std::string, std::string>& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The added slash keeps "/processor" from counting as inside "/proc".
bool under(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}
}  // namespace

bool sandboxWanted(const std::map<std::string, std::string>& env) { return value(env, kSandboxVariable) != "0"; }

std::vector<std::string> sandboxPaths(const std::map<std::string, std::string>& env, const std::string& resources) {
    const std::string home = trimmed(value(env, "HOME"));
    auto base = [&](const char* variable, const char* fallback) {
        std::string v = value(env, variable);
        // A relative XDG value is ignored in favour of the home fallback; without HOME the result
        // is empty and the pushes below skip it.
        if (!v.empty() && v.front() == '/') return trimmed(v);
        return home.empty() ? std::string() : home + fallback;
    };
    const std::string cache = base("XDG_CACHE_HOME", "/.cache");
    const std::string data = base("XDG_DATA_HOME", "/.local/share");
    const std::string config = base("XDG_CONFIG_HOME", "/.config");

    std::vector<std::string> wanted{resources};
    // GStreamer: the registry the page process's media engine reads (it writes a new one elsewhere when
    // this is stale), and plugins the user or the environment added.
    if (!cache.empty()) wanted.push_back(cache + "/gstreamer-1.0");
    if (!data.empty()) wanted.push_back(data + "/gstreamer-1.0/plugins");
    for (const char* v : {"GST_REGISTRY", "GST_REGISTRY_1_0"})
        if (auto r = value(env, v); !r.empty()) wanted.push_back(r);
    for (const char* v : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
        std::string list = value(env, v);
        std::size_t start = 0;
        // Empty pieces are skipped: "/a::/b" gives "/a" and "/b". At the last piece colon becomes
        // the list's size, so start passes it and the loop ends.
        while (start <= list.size()) {
            auto colon = list.find(':', start);
            if (colon == std::string::npos) colon = list.size();
            if (colon > start) wanted.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    // Fonts the user installed, and fontconfig's settings and cache for them.
    if (!data.empty()) wanted.push_back(data + "/fonts");
    if (!home.empty()) wanted.push_back(home + "/.fonts");
    if (!config.empty()) wanted.push_back(config + "/fontconfig");
    if (!cache.empty()) wanted.push_back(cache + "/fontconfig");

    std::vector<std::string> out;
    for (auto path : wanted) {
        // Trimmed before the tests, so "/home/" is caught as "/home", and "/a/" and "/a" count as
        // one.
        path = trimmed(path);
        if (path.empty() || path.front() != '/' || path == "/" || path == "/home" || path == home) continue;
        // The tests compare text only, so a path with a parent step is dropped, not resolved:
        // "/a/../proc" would pass the prefix test below.
        if (path.find("/../") != std::string::npos || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
            continue;
        if (under(path, "/proc") || under(path, "/sys") || under(path, "/dev")) continue;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
    return out;
}

}  // namespace orvell
