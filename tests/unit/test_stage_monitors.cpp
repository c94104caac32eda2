// Where a covering stage window goes when its monitor leaves and comes back.
#include <gtest/gtest.h>

#include "web/stage_monitors.h"

using namespace orvell;

namespace {
// Rectangles are x, y, width, height. The three stand side by side without gaps: kB starts at
// 1920, where kA ends, and kC at 1920 + 1280 = 3200.
const Rect kA{0, 0, 1920, 1080}, kB{1920, 0, 1280, 720}, kC{3200, 0, 1024, 768};

// names[i] belongs to monitors[i], so both lists must be given in the same order.
MonitorLayout named(std::vector<Rect> monitors, std::vector<std::string> names) {
    MonitorLayout layout;
    layout.monitors = std::move(monitors);
    layout.primary = 0;
    layout.names = std::move(names);
    return layout;
}
}  // namespace

TEST(StageMonitors, FindsItsMonitorByOutputNameElseByRectangle) {
    const MonitorLayout three = named({kA, kB, kC}, {"DUMMY0", "DUMMY1", "DUMMY2"});
    EXPECT_EQ(monitorIdentity(three, 1), (MonitorIdentity{"DUMMY1", kB}));
    struct Case { const char* what; MonitorLayout now; MonitorIdentity own; std::optional<int> found; };
    // A name decides alone: HDMI-1 is found at index 1 although it moved from x 1920 to 4224,
    // while DUMMY5 is refused although it has exactly kB's rectangle. The rectangle counts only
    // when neither side has a name.
    const Case cases[] = {
        {"in its place", three, {"DUMMY1", kB}, 1},
        {"gone", named({kA, kC}, {"DUMMY0", "DUMMY2"}), {"DUMMY1", kB}, std::nullopt},
        {"back elsewhere in the order, at another place and size",
         named({kA, Rect{4224, 0, 1920, 1080}, kC}, {"DUMMY0", "HDMI-1", "DUMMY2"}), {"HDMI-1", kB}, 1},
        {"another output where it was is not it", named({kA, kB}, {"DUMMY0", "DUMMY5"}), {"DUMMY1", kB}, std::nullopt},
        {"no names: the same rectangle", MonitorLayout{{kA, kB}, 0}, {"", kB}, 1},
        {"no names: another rectangle", MonitorLayout{{kA, Rect{1920, 0, 1024, 768}}, 0}, {"", kB}, std::nullopt},
        {"a named monitor is not taken for an unnamed one", three, {"", kB}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findMonitor(c.now, c.own), c.found) << c.what;
}

TEST(StageMonitors, LeavesWithItsMonitorAndCoversItAgainWhenFree) {
    const MonitorLayout three = named({kA, kB, kC}, {"DUMMY0", "DUMMY1", "DUMMY2"});
    const MonitorLayout without = named({kA, kC}, {"DUMMY0", "DUMMY2"});
    const MonitorLayout alone = named({kA}, {"DUMMY0"});
    const MonitorIdentity own{"DUMMY1", kB};
    // A default CoverDecision means that nothing is to be done, whether the window is covering or
    // withdrawn.
    const CoverDecision keep{}, withdraw{CoverStep::Withdraw};
    // home is the main window's monitor and used holds those of other windows. Both are indexes
    // into now, so they shift when the order of monitors changes.
    struct Case {
        const char* what;
        MonitorLayout now;
        bool covering;
        std::optional<int> home;
        std::vector<int> used;
        CoverDecision expected;
    };
    // The window's own monitor is DUMMY1 throughout. While covering, only its absence from now
    // leads to a withdrawal. Once withdrawn, the window returns only if DUMMY1 is listed and its
    // index is neither home nor in used: with home 0 and used {2}, index 1 is free and gives Cover
    // 1, while used {1, 2} gives keep. The index in the decision is the one in now, hence Cover 0
    // when DUMMY1 comes back first.
    const Case cases[] = {
        {"covering, its monitor there", three, true, 0, {2}, keep},
        {"another monitor went", named({kA, kB}, {"DUMMY0", "DUMMY1"}), true, 0, {}, keep},
        {"its monitor went", without, true, 0, {1}, withdraw},
        {"its monitor went, one left", alone, true, 0, {}, withdraw},
        {"no monitor at all", MonitorLayout{}, true, std::nullopt, {}, withdraw},
        {"withdrawn, still away", without, false, 0, {1}, keep},
        {"withdrawn, never onto a free monitor that is not its own", named({kA, kC}, {"DUMMY0", "DUMMY2"}), false, 0,
         {}, keep},
        {"back", three, false, 0, {2}, {CoverStep::Cover, 1}},
        {"back first in the order", named({kB, kA}, {"DUMMY1", "DUMMY0"}), false, 1, {}, {CoverStep::Cover, 0}},
        {"back, but the main window is on it now", three, false, 1, {2}, keep},
        {"back, but another window stands on it now", three, false, 0, {1, 2}, keep},
        {"without a main window, back", three, false, std::nullopt, {}, {CoverStep::Cover, 1}},
    };
    // The whole state goes in as arguments, so no case depends on the one before it.
    for (const auto& c : cases) EXPECT_EQ(followMonitor(c.now, own, c.covering, c.home, c.used), c.expected) << c.what;
}
