#include "platform/gtk/loop_turns.h"

#include <glib.h>

#include "bridge/loop_timing.h"

namespace orvell::loop_turns {

namespace {
GPollFunc systemPoll = nullptr;
const char* turnKind = "";
const char* turnWhat = "";
gint64 pollReturned = 0;
double pollReturnedCpu = 0;

gint timedPoll(GPollFD* fds, guint count, gint timeout) noexcept {
    if (pollReturned) {
        double ms = static_cast<double>(g_get_monotonic_time() - pollReturned) / 1000.0;
        if (ms > loop_timing::kLimitMs) loop_timing::note(turnKind, turnWhat, ms, loop_timing::threadCpuMs() - pollReturnedCpu);
    }
    gint ready = systemPoll(fds, count, timeout);
    pollReturned = g_get_monotonic_time();
    pollReturnedCpu = loop_timing::threadCpuMs();
    return ready;
}
}  // namespace

void start(const char* kind, const char* what) {
    if (!loop_timing::enabled() || systemPoll) return;
    turnKind = kind;
    turnWhat = what;
    systemPoll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timedPoll);
}

}  // namespace orvell::loop_turns
