#include "platform/gtk/gtk_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/web_sandbox.h"
#include "platform/bundle.h"

extern char** environ;

namespace orvell {

namespace {
bool sandboxOn = false;

// Where the engine looks for its helpers (Debian's bubblewrap and xdg-dbus-proxy packages).
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string item = *e;
        auto eq = item.find('=');
        if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return env;
}

// Why the sandbox cannot start, or empty when a namespace like the engine's starts here. The engine itself
// would only find out when its first page process fails to start, and a program without a page is no use.
std::string whyNoSandbox() {
    if (::access(kBwrap, X_OK) != 0) return "bubblewrap is not installed";
    if (::access(kDbusProxy, X_OK) != 0) return "xdg-dbus-proxy is not installed";
    const gchar* argv[] = {kBwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                           "--dev", "/dev", "/bin/true", nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                            nullptr, &err, &status, &error);
    std::string why;
    if (!ran) {
        why = error ? error->message : "bubblewrap does not start";
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        why = err && *err ? g_strstrip(err) : "bubblewrap cannot make its namespaces";
    }
    if (error) g_error_free(error);
    g_free(err);
    return why;
}
}  // namespace

bool useWebSandbox(WebKitWebContext* context) {
    auto env = environment();
    if (!sandboxWanted(env)) return false;
    if (std::string why = whyNoSandbox(); !why.empty()) {
        std::fprintf(stderr, kSandboxUnavailable, why.c_str());
        std::fflush(stderr);
        return false;
    }
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    for (const auto& path : sandboxPaths(env, bundleFolder() + "/Resources")) {
        struct stat st {};
        // The engine ignores paths that do not exist; those we skip here, so none is added twice.
        if (::stat(path.c_str(), &st) == 0) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
    }
    sandboxOn = true;
    return true;
}

bool webSandboxOn() { return sandboxOn; }

}  // namespace orvell
