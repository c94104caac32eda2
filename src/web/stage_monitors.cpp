/*
 * Turns a monitor's index, which may change between layouts, into an identity that can be looked
 * up again in a later one. The decision rests on that lookup and the arguments alone, with no
 * state kept between calls.
 */
#include "web/stage_monitors.h"

#include <algorithm>

namespace orvell {

MonitorIdentity monitorIdentity(const MonitorLayout& layout, int index) {
    MonitorIdentity id;
    if (index < 0 || index >= static_cast<int>(layout.monitors.size())) return id;
    id.rect = layout.monitors[index];
    if (index < static_cast<int>(layout.names.size())) id.name = layout.names[index];
    return id;
}

std::optional<int> findMonitor(const MonitorLayout& layout, const MonitorIdentity& identity) {
    for (int i = 0; i < static_cast<int>(layout.monitors.size()); ++i) {
        std::string name = i < static_cast<int>(layout.names.size()) ? layout.names[i] : std::string();
        // A named identity never falls back to its rectangle: saved as "HDMI-1", it does not match
        // an unnamed monitor at the same place.
        if (!identity.name.empty() ? name == identity.name : (name.empty() && layout.monitors[i] == identity.rect))
            return i;
    }
    return std::nullopt;
}

CoverDecision followMonitor(const MonitorLayout& layout, const MonitorIdentity& own, bool covering,
                            std::optional<int> home, const std::vector<int>& used) {
    std::optional<int> now = findMonitor(layout, own);
    if (!now) return covering ? CoverDecision{CoverStep::Withdraw} : CoverDecision{};
    // Checked before home and used, so a window already covering its monitor stays even when the
    // main window moves there.
    if (covering) return {};
    // Back: covered again only where a new stage window could go now.
    if (home && *home == *now) return {};
    if (std::find(used.begin(), used.end(), *now) != used.end()) return {};
    return {CoverStep::Cover, *now};
}

}  // namespace orvell
