#include "platform/gtk/loop_turns.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <glib.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "bridge/loop_timing.h"

namespace orvell::loop_turns {

namespace {
GPollFunc systemPoll = nullptr;
const char* turnKind = "";
const char* turnWhat = "";
gint64 pollReturned = 0;
double pollReturnedCpu = 0;
// Set on the thread whose loop is timed: sources dispatched on other threads are not looked at.
thread_local bool timedThread = false;

gint timedPoll(GPollFD* fds, guint count, gint timeout) noexcept {
    if (pollReturned) {
        double ms = static_cast<double>(g_get_monotonic_time() - pollReturned) / 1000.0;
        if (ms > loop_timing::kLimitMs) {
            std::string what = turnWhat;
            if (!what.empty()) what += ": ";
            what += loop_timing::endTurn(ms);
            loop_timing::note(turnKind, what, ms, loop_timing::threadCpuMs() - pollReturnedCpu);
        }
    }
    gint ready = systemPoll(fds, count, timeout);
    pollReturned = g_get_monotonic_time();
    pollReturnedCpu = loop_timing::threadCpuMs();
    loop_timing::beginTurn();
    return ready;
}

// "library+0xOFFSET" (or the symbol, when the library exports it) of a function: the program's own come out
// as "orvell+0x...", which `addr2line -f -C -e orvell 0x...` turns into the function's name.
const std::string& nameOfCode(const void* address) {
    thread_local std::unordered_map<const void*, std::string> names;
    auto it = names.find(address);
    if (it != names.end()) return it->second;
    std::string name = "?";
    Dl_info info{};
    if (address && dladdr(address, &info) && info.dli_fname) {
        if (info.dli_sname && info.dli_saddr == address) {
            int status = 0;
            char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = status == 0 && readable ? readable : info.dli_sname;
            std::free(readable);
        } else {
            const char* file = info.dli_fname;
            if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx",
                          static_cast<std::size_t>(static_cast<const char*>(address) -
                                                   static_cast<const char*>(info.dli_fbase)));
            name = std::string(file) + offset;
        }
    }
    return names.emplace(address, std::move(name)).first->second;
}
}  // namespace

gboolean timedDispatch(GSource* source, GSourceFunc callback, gpointer data,
                       gboolean (*dispatch)(GSource*, GSourceFunc, gpointer), const char* kind) noexcept {
    if (!timedThread) return dispatch(source, callback, data);
    int depth = loop_timing::enterPart();
    auto start = std::chrono::steady_clock::now();
    gboolean again = dispatch(source, callback, data);
    // A source's name says what it is; an unnamed one is told by its callback (a timeout's, an idle's, a
    // watch's function), else by its kind's dispatch function.
    // GLib names its idles and timeouts by their kind alone, which says nothing.
    const char* name = g_source_get_name(source);
    if (name && (!std::strcmp(name, "GIdleSource") || !std::strcmp(name, "GTimeoutSource") ||
                 !std::strcmp(name, "GUnixFDSource") || !std::strcmp(name, "GChildWatchSource") ||
                 !std::strcmp(name, "GUnixSignalSource")))
        name = nullptr;
    loop_timing::leavePart(depth, kind,
                           name ? std::string_view(name)
                                : std::string_view(nameOfCode(callback ? reinterpret_cast<const void*>(callback)
                                                                       : reinterpret_cast<const void*>(dispatch))),
                           start);
    return again;
}

namespace {
// GLib's own kinds of sources (timeouts, idles, watches), which its functions attach without going through
// anything the program could wrap: their dispatch function is replaced once, in GLib's own tables.
struct Patched {
    GSourceFuncs* funcs;
    const char* kind;
    gboolean (*original)(GSource*, GSourceFunc, gpointer);
};
Patched patched[] = {
    {&g_timeout_funcs, "timeout", nullptr},     {&g_idle_funcs, "idle", nullptr},
    {&g_io_watch_funcs, "io", nullptr},         {&g_unix_fd_source_funcs, "fd", nullptr},
    {&g_child_watch_funcs, "child", nullptr},   {&g_unix_signal_funcs, "signal", nullptr},
};

template <int I>
gboolean patchedDispatch(GSource* source, GSourceFunc callback, gpointer data) noexcept {
    return timedDispatch(source, callback, data, patched[I].original, patched[I].kind);
}

template <int... I>
void patchAll(std::integer_sequence<int, I...>) {
    ((patched[I].original = patched[I].funcs->dispatch, patched[I].funcs->dispatch = patchedDispatch<I>), ...);
}
}  // namespace

bool isGlibKind(const GSourceFuncs* funcs) {
    for (const Patched& p : patched)
        if (p.funcs == funcs) return true;
    return false;
}

void start(const char* kind, const char* what) {
    if (!loop_timing::enabled() || systemPoll) return;
    turnKind = kind;
    turnWhat = what;
    timedThread = true;
    patchAll(std::make_integer_sequence<int, sizeof patched / sizeof patched[0]>());
    systemPoll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timedPoll);
}

}  // namespace orvell::loop_turns
