// A long turn of the main loop names what ran in it: the timed parts of the turn, longest first, nested
// parts marked by depth, and what no outermost part covers as "unnamed".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/loop_timing.h"

namespace orvell::loop_timing {
namespace {

using Clock = std::chrono::steady_clock;

void part(std::string_view kind, std::string_view what, int ms) {
    int depth = enterPart();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    leavePart(depth, kind, what, start);
}

TEST(LoopTiming, ATurnNamesItsPartsLongestFirstWithTheirDepth) {
    beginTurn();
    part("idle", "short", 1);
    {
        int depth = enterPart();
        auto start = Clock::now();
        part("task", "inner", 12);
        leavePart(depth, "source", "outer", start);
    }
    part("idle", "short", 1);
    std::string what = endTurn(40.0);
    // The outer source first, its task one deeper, the two short idles added up, then what none covers.
    auto outer = what.find("source:outer ");
    auto inner = what.find(">task:inner ");
    auto idle = what.find("idle:short ");
    ASSERT_NE(outer, std::string::npos) << what;
    ASSERT_NE(inner, std::string::npos) << what;
    ASSERT_NE(idle, std::string::npos) << what;
    EXPECT_LT(outer, inner) << what;
    EXPECT_LT(inner, idle) << what;
    EXPECT_NE(what.find(" x2"), std::string::npos) << what;
    EXPECT_NE(what.find("unnamed "), std::string::npos) << what;
    EXPECT_EQ(what.find("unnamed 0.0"), std::string::npos) << "40 ms against about 14 ms timed: " << what;
}

TEST(LoopTiming, WorkBegunBeforeTheTurnCountsOnlyItsShareAndNothingIsKeptOutsideATurn) {
    // Outside a turn (another thread's work, or before the loop runs) nothing is kept.
    part("task", "before", 1);
    int depth = enterPart();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A nested main loop turned meanwhile: this turn began after the outer work did.
    beginTurn();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    leavePart(depth, "dialog", "run", start);
    std::string what = endTurn(3.5);
    EXPECT_EQ(what.find("before"), std::string::npos) << what;
    auto at = what.find("dialog:run ");
    ASSERT_NE(at, std::string::npos) << what;
    double ms = std::stod(what.substr(at + 11));
    EXPECT_LT(ms, 20.0) << "only the share inside the turn: " << what;
    // A closed turn keeps nothing more.
    part("task", "after", 1);
    EXPECT_EQ(endTurn(0.0), "unnamed 0.0");
}

TEST(LoopTiming, ManyPartsAreCutToTheLongest) {
    beginTurn();
    for (int i = 0; i < 8; ++i) part("task", "t" + std::to_string(i), i == 5 ? 4 : 0);
    std::string what = endTurn(10.0, 3);
    EXPECT_EQ(what.rfind("task:t5 ", 0), 0u) << what;
    EXPECT_NE(what.find("+5 more"), std::string::npos) << what;
}

}  // namespace
}  // namespace orvell::loop_timing
