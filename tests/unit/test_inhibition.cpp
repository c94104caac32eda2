// An inhibition that follows its desktop services as they come, go and answer, on the road of each thing it
// holds off.
#include <gtest/gtest.h>

#include "menus/inhibition.h"

namespace orvell {
namespace {

constexpr auto SM = InhibitService::SessionManager;
constexpr auto SS = InhibitService::ScreenSaver;
constexpr auto PM = InhibitService::PowerManagement;
constexpr auto LG = InhibitService::Login;
constexpr unsigned IDLE = kHoldIdle;
constexpr unsigned SUSPEND = kHoldSuspend;
constexpr unsigned BOTH = kHoldIdle | kHoldSuspend;
using C = InhibitCall;

// Builds the expected request. Tickets count up from 1 within one Inhibition, across all services,
// and the answer is matched to its request by ticket.
C ask(InhibitService s, std::uint64_t ticket, unsigned holds) { return {C::Inhibit, s, ticket, 0, holds}; }
// A give-back is identified by the cookie the service granted, so its ticket and holds stay zero
// in the expected call.
C giveBack(InhibitService s, std::uint32_t cookie) { return {C::Uninhibit, s, 0, cookie, 0}; }

// The enum value is the index, so each service's value must lie below kInhibitServices. Services
// not listed stay false through the empty braces.
std::array<bool, kInhibitServices> running(const std::vector<InhibitService>& services) {
    std::array<bool, kInhibitServices> up{};
    for (auto s : services) up[static_cast<int>(s)] = true;
    return up;
}

TEST(InhibitRoads, EachThingHeldOnItsBestRoad) {
    struct Row {
        const char* desktop;
        unsigned holds;
        std::vector<InhibitService> up;
        std::vector<InhibitRoad> roads;
    };
    const std::vector<Row> rows = {
        {"GNOME: the session manager holds both in one", BOTH, {SM, LG}, {{SM, BOTH}}},
        {"GNOME, the run's hold", SUSPEND, {SM, SS, PM, LG}, {{SM, SUSPEND}}},
        {"KDE: suspend by power management, the screen by the screen saver", BOTH, {SS, PM, LG},
         {{SS, IDLE}, {PM, SUSPEND}}},
        {"KDE, the run's hold: never the screen saver", SUSPEND, {SS, PM, LG}, {{PM, SUSPEND}}},
        {"a screen saver and logind: suspend by logind", BOTH, {SS, LG}, {{SS, IDLE}, {LG, SUSPEND}}},
        {"logind alone holds both", BOTH, {LG}, {{LG, BOTH}}},
        {"the run's hold on logind", SUSPEND, {SS, LG}, {{LG, SUSPEND}}},
        {"a screen saver alone: the screen only", BOTH, {SS}, {{SS, IDLE}}},
        {"the run's hold with only a screen saver: nothing to hold it", SUSPEND, {SS}, {}},
        {"power management alone: suspend only", BOTH, {PM}, {{PM, SUSPEND}}},
        {"nothing runs", BOTH, {}, {}},
    };
    // Roads are compared as a list, so their order counts too: with a screen saver and power
    // management the idle road comes before the suspend road.
    for (const auto& r : rows) EXPECT_EQ(inhibitRoads(r.holds, running(r.up)), r.roads) << r.desktop;
}

TEST(Inhibition, TakenAgainEachTimeItsServiceComesBack) {
    Inhibition in("keep-awake", BOTH);
    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 1, BOTH)});
    EXPECT_TRUE(in.answered(1, 7).calls.empty());
    EXPECT_EQ(in.held(), (std::vector<InhibitRoad>{{SM, BOTH}}));

    // A cookie means nothing once its service has gone, so there is no give-back, only a note that
    // the hold was lost.
    auto gone = in.present(SM, false);
    EXPECT_TRUE(gone.calls.empty()) << "the cookie left with the service";
    ASSERT_EQ(gone.notes.size(), 1u);
    EXPECT_NE(gone.notes[0].find("keep-awake lost"), std::string::npos);
    EXPECT_TRUE(in.held().empty());

    // The return gets a new ticket, 2, so that an answer to the first request cannot be taken for
    // this one.
    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 2, BOTH)});
    in.answered(2, 8);
    EXPECT_EQ(in.release().calls, std::vector<C>{giveBack(SM, 8)});
}

TEST(Inhibition, FollowsTheServicesThatRun) {
    struct Step {
        const char* what;
        InhibitService service;
        bool up;
        // The exact calls in order: give-backs come before new requests. When power management
        // arrives, logind's cookie 102 (ticket 2) is returned first, then ticket 3 goes out.
        std::vector<C> calls;
    };
    // Answers: every Inhibit is granted with cookie 100 + ticket.
    const std::vector<Step> steps = {
        {"screen saver first: it holds the screen", SS, true, {ask(SS, 1, IDLE)}},
        {"logind comes: it holds suspend", LG, true, {ask(LG, 2, SUSPEND)}},
        {"power management comes: it takes suspend over", PM, true, {giveBack(LG, 102), ask(PM, 3, SUSPEND)}},
        {"session manager comes: it takes both over", SM, true,
         {giveBack(SS, 101), giveBack(PM, 103), ask(SM, 4, BOTH)}},
        {"screen saver leaves: nothing to do", SS, false, {}},
        {"screen saver back: the session manager still holds", SS, true, {}},
        {"session manager leaves: back to the others", SM, false, {ask(SS, 5, IDLE), ask(PM, 6, SUSPEND)}},
        {"screen saver leaves: logind holds the screen too", SS, false, {ask(LG, 7, IDLE)}},
        {"power management leaves: logind is asked again for both", PM, false,
         {giveBack(LG, 107), ask(LG, 8, BOTH)}},
        {"logind leaves", LG, false, {}},
        {"the session manager only after launch", SM, true, {ask(SM, 9, BOTH)}},
    };
    // One object lives through all the steps, so each row depends on the ones before it, and
    // inserting a row shifts the later tickets and cookies.
    Inhibition in("keep-awake", BOTH);
    for (const auto& s : steps) {
        auto out = in.present(s.service, s.up);
        EXPECT_EQ(out.calls, s.calls) << s.what;
        // Grants each request before the next step, so no step starts with an answer pending.
        // Ticket 7 becomes cookie 107, which is what logind gets back when it is asked again for
        // both.
        for (const auto& c : out.calls)
            if (c.kind == C::Inhibit) in.answered(c.ticket, static_cast<std::uint32_t>(100 + c.ticket));
    }
    EXPECT_EQ(in.held(), (std::vector<InhibitRoad>{{SM, BOTH}}));
}

TEST(Inhibition, TheRunsHoldOnKdeIsSuspendOnly) {
    // Plasma: the screen saver and the power daemon both run. The hold of the whole run keeps the machine up
    // and leaves the screen to blank as the operator set it; keep-awake holds both.
    Inhibition run("idle-suspend hold", SUSPEND);
    // Each Inhibition numbers its own tickets: ticket 1 is power management's for run but the
    // screen saver's for awake.
    Inhibition awake("keep-awake", BOTH);
    EXPECT_TRUE(run.present(SS, true).calls.empty());
    EXPECT_EQ(run.present(PM, true).calls, std::vector<C>{ask(PM, 1, SUSPEND)});
    EXPECT_EQ(awake.present(SS, true).calls, std::vector<C>{ask(SS, 1, IDLE)});
    EXPECT_EQ(awake.present(PM, true).calls, std::vector<C>{ask(PM, 2, SUSPEND)});
    run.answered(1, 11);
    awake.answered(1, 21);
    awake.answered(2, 22);
    EXPECT_EQ(awake.cookie(PM), 22u);
    EXPECT_EQ(awake.release().calls, (std::vector<C>{giveBack(SS, 21), giveBack(PM, 22)}));
    // Releasing keep-awake leaves the other hold in place, though both were held at the same power
    // management service.
    EXPECT_EQ(run.held(), (std::vector<InhibitRoad>{{PM, SUSPEND}}));
}

TEST(Inhibition, RefusalFallsBackAndIsSaid) {
    Inhibition in("idle-suspend hold", SUSPEND);
    in.present(PM, true);
    in.answered(1, 5);
    auto sm = in.present(SM, true);
    // The old hold is returned before the session manager has answered, so nothing is held until
    // ticket 2 or its fallback is granted.
    EXPECT_EQ(sm.calls, (std::vector<C>{giveBack(PM, 5), ask(SM, 2, SUSPEND)}));
    auto refused = in.answered(2, std::nullopt);  // an error or no answer in time
    // The refusing service still runs but is passed over, and the next best road is asked at once
    // under a new ticket.
    EXPECT_EQ(refused.calls, std::vector<C>{ask(PM, 3, SUSPEND)});
    ASSERT_EQ(refused.notes.size(), 1u);
    EXPECT_NE(refused.notes[0].find("idle-suspend hold failed"), std::string::npos);
    in.answered(3, 6);
    EXPECT_EQ(in.held(), (std::vector<InhibitRoad>{{PM, SUSPEND}}));
    // A session manager that comes back gets a fresh chance.
    in.present(SM, false);
    // Leaving and coming back clears the earlier refusal, so the session manager is preferred
    // again and cookie 6 is returned.
    EXPECT_EQ(in.present(SM, true).calls, (std::vector<C>{giveBack(PM, 6), ask(SM, 4, SUSPEND)}));
    // Power management refusing moves suspend on to logind.
    Inhibition kde("keep-awake", BOTH);
    kde.present(LG, true);
    kde.answered(1, 1);
    // Logind held both under cookie 1. Power management takes suspend, and with no screen saver
    // running logind has to be asked again for idle alone.
    EXPECT_EQ(kde.present(PM, true).calls,
              (std::vector<C>{giveBack(LG, 1), ask(PM, 2, SUSPEND), ask(LG, 3, IDLE)}));
    kde.answered(3, 3);
    // Logind's idle hold cannot be widened in place: cookie 3 goes back and a new request covers
    // both.
    EXPECT_EQ(kde.answered(2, std::nullopt).calls, (std::vector<C>{giveBack(LG, 3), ask(LG, 4, BOTH)}));
}

TEST(Inhibition, LateAnswersAreGivenBack) {
    Inhibition in("keep-awake", BOTH);
    in.present(SM, true);
    EXPECT_TRUE(in.release().calls.empty()) << "nothing held yet";
    // The release could not return a cookie it did not have yet. The answer has to do it, or the
    // service would keep a hold that nobody ends.
    EXPECT_EQ(in.answered(1, 9).calls, std::vector<C>{giveBack(SM, 9)}) << "granted after the release";
    EXPECT_TRUE(in.held().empty());
    EXPECT_TRUE(in.present(SM, false).notes.empty()) << "a released inhibition is not reported as lost";
    EXPECT_TRUE(in.present(SM, true).calls.empty()) << "never taken again once released";

    // A road that changed while its answer was on the way: the late cookie is given back.
    Inhibition moved("keep-awake", BOTH);
    moved.present(LG, true);                                        // ticket 1: logind for both
    // Ticket 1 has no cookie yet, so there is nothing to return here; logind simply gets a second
    // request, for suspend alone.
    EXPECT_EQ(moved.present(SS, true).calls, (std::vector<C>{ask(SS, 2, IDLE), ask(LG, 3, SUSPEND)}));
    moved.answered(2, 20);
    // Ticket 1 was replaced by ticket 3, so cookie 10 is returned rather than kept for a hold that
    // is too wide.
    EXPECT_EQ(moved.answered(1, 10).calls, std::vector<C>{giveBack(LG, 10)}) << "asked for both, now suspend";
}

TEST(Inhibition, AnAnswerFromAServiceThatLeftIsIgnored) {
    Inhibition in("keep-awake", BOTH);
    in.present(SM, true);
    in.present(SM, false);
    // Unlike a late answer after a release, this cookie is not given back, because the service
    // that granted it has left.
    EXPECT_TRUE(in.answered(1, 9).calls.empty());
    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 2, BOTH)});
    // The old ticket must not settle the pending request 2; only the answer to ticket 2 below
    // makes the hold count.
    EXPECT_TRUE(in.answered(1, 9).calls.empty()) << "a stale ticket";
    in.answered(2, 10);
    EXPECT_EQ(in.held(), (std::vector<InhibitRoad>{{SM, BOTH}}));
}

}  // namespace
}  // namespace orvell
