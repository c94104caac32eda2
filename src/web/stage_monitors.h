#pragma once
// A covering stage window whose monitor goes away and comes back (a projector's cable pulled and pushed
// back mid-show). Pure decisions; the owner applies them to the window.
//
// While its monitor is away the window is withdrawn: off every screen, never moved over the main window or
// another stage window (the audience would see the operator's screen or another picture), its page running
// on unseen as if it were shown. It covers its monitor again when that monitor is back, known by its output's name (the
// connector), and only when the rules of free monitors allow it: not the main window's monitor, not one
// another secondary window stands on meanwhile. It is never moved to another monitor: that one shows some
// other picture, or nothing the operator asked for.
#include <optional>
#include <string>
#include <vector>

#include "bridge/ports.h"
#include "web/new_windows.h"

namespace orvell {

// Which monitor a stage window covers: its output's name, or its rectangle where the platform names none.
struct MonitorIdentity {
    std::string name;
    Rect rect;
    bool operator==(const MonitorIdentity&) const = default;
};

MonitorIdentity monitorIdentity(const MonitorLayout& layout, int index);
// The monitor of that identity now: the same name (wherever it lies now, whatever its size), or without a
// name the same rectangle; absent when it is not there.
std::optional<int> findMonitor(const MonitorLayout& layout, const MonitorIdentity& identity);

enum class CoverStep {
    Keep,      // nothing to do: it covers its monitor, or waits for it
    Withdraw,  // its monitor went: off the screen, the page running on
    Cover,     // its monitor is back and free: cover it again
};

struct CoverDecision {
    CoverStep step = CoverStep::Keep;
    int monitor = -1;  // Cover only: the monitor's index in the layout
    bool operator==(const CoverDecision&) const = default;
};

// `covering`: the window covers its monitor now (false: withdrawn). `home`: the main window's monitor;
// `used`: the monitors the other secondary windows are on.
CoverDecision followMonitor(const MonitorLayout& layout, const MonitorIdentity& own, bool covering,
                            std::optional<int> home, const std::vector<int>& used);

}  // namespace orvell
