// An inhibition that follows its desktop services as they come, go and answer.
#include <gtest/gtest.h>

#include "menus/inhibition.h"

namespace orvell {
namespace {

constexpr auto SM = InhibitService::SessionManager;
constexpr auto SS = InhibitService::ScreenSaver;
using C = InhibitCall;

// Calls are compared field by field, so the field a call has no use for must be zero: an Inhibit
// has no cookie yet, and an Uninhibit carries no ticket.
C ask(InhibitService s, std::uint64_t ticket) { return {C::Inhibit, s, ticket, 0}; }
C giveBack(InhibitService s, std::uint32_t cookie) { return {C::Uninhibit, s, 0, cookie}; }

// Tickets count requests, so taking the inhibition again after a loss uses ticket 2. The later
// release returns cookie 8, from the second grant, and not 7.
TEST(Inhibition, TakenAgainEachTimeItsServiceComesBack) {
    Inhibition in("keep-awake");
    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 1)});
    EXPECT_TRUE(in.answered(1, 7).calls.empty());
    EXPECT_EQ(in.heldBy(), SM);

    auto gone = in.present(SM, false);
    EXPECT_TRUE(gone.calls.empty()) << "the cookie left with the service";
    ASSERT_EQ(gone.notes.size(), 1u);
    EXPECT_NE(gone.notes[0].find("keep-awake lost"), std::string::npos);
    EXPECT_EQ(in.heldBy(), std::nullopt);

    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 2)});
    in.answered(2, 8);
    EXPECT_EQ(in.release().calls, std::vector<C>{giveBack(SM, 8)});
}

// One object runs through the steps in order, so tickets go on counting: the screen saver gets 1
// and later 3, the session manager 2 and later 4. A row can't be moved without changing the
// numbers after it.
TEST(Inhibition, FollowsTheServicesThatRun) {
    struct Step {
        const char* what;
        InhibitService service;
        bool up;
        std::vector<C> calls;
    };
    // Answers: every Inhibit is granted with cookie 100 + ticket.
    const std::vector<Step> steps = {
        {"screen saver first: it holds", SS, true, {ask(SS, 1)}},
        {"session manager comes: it takes over", SM, true, {giveBack(SS, 101), ask(SM, 2)}},
        {"screen saver leaves: nothing to do", SS, false, {}},
        {"screen saver back: the session manager still holds", SS, true, {}},
        {"session manager leaves: back to the screen saver", SM, false, {ask(SS, 3)}},
        {"both gone", SS, false, {}},
        {"the session manager only after launch", SM, true, {ask(SM, 4)}},
    };
    Inhibition in("keep-awake");
    for (const auto& s : steps) {
        auto out = in.present(s.service, s.up);
        EXPECT_EQ(out.calls, s.calls) << s.what;
        // Grants are fed in before the next step, so the takeover has cookie 101 (100 + ticket 1)
        // to give back.
        for (const auto& c : out.calls)
            if (c.kind == C::Inhibit) in.answered(c.ticket, static_cast<std::uint32_t>(100 + c.ticket));
    }
    EXPECT_EQ(in.heldBy(), SM);
}

// The screen saver's cookie 5 was given back when the session manager was asked, so the fallback
// can't reuse it and asks anew with ticket 3.
TEST(Inhibition, RefusalFallsBackAndIsSaid) {
    Inhibition in("idle-suspend hold");
    in.present(SS, true);
    in.answered(1, 5);
    auto sm = in.present(SM, true);
    EXPECT_EQ(sm.calls, (std::vector<C>{giveBack(SS, 5), ask(SM, 2)}));
    auto refused = in.answered(2, std::nullopt);  // an error or no answer in time
    EXPECT_EQ(refused.calls, std::vector<C>{ask(SS, 3)});
    ASSERT_EQ(refused.notes.size(), 1u);
    EXPECT_NE(refused.notes[0].find("idle-suspend hold failed"), std::string::npos);
    in.answered(3, 6);
    EXPECT_EQ(in.heldBy(), SS);
    // A session manager that comes back gets a fresh chance.
    in.present(SM, false);
    EXPECT_EQ(in.present(SM, true).calls, (std::vector<C>{giveBack(SS, 6), ask(SM, 4)}));
}

// A release while ticket 1 is still open has no cookie to return. The grant that arrives
// afterwards must be undone at once, or the desktop would stay inhibited with nobody left to give
// cookie 9 back.
TEST(Inhibition, LateAnswersAreGivenBack) {
    Inhibition in("keep-awake");
    in.present(SM, true);
    EXPECT_TRUE(in.release().calls.empty()) << "nothing held yet";
    EXPECT_EQ(in.answered(1, 9).calls, std::vector<C>{giveBack(SM, 9)}) << "granted after the release";
    EXPECT_EQ(in.heldBy(), std::nullopt);
    EXPECT_TRUE(in.present(SM, false).notes.empty()) << "a released inhibition is not reported as lost";
    EXPECT_TRUE(in.present(SM, true).calls.empty()) << "never taken again once released";
}

// Ticket 1 is void once its service leaves, even after the service returns. Answering it again
// while ticket 2 is open must not be taken for the new grant.
TEST(Inhibition, AnAnswerFromAServiceThatLeftIsIgnored) {
    Inhibition in("keep-awake");
    in.present(SM, true);
    in.present(SM, false);
    EXPECT_TRUE(in.answered(1, 9).calls.empty());
    EXPECT_EQ(in.present(SM, true).calls, std::vector<C>{ask(SM, 2)});
    EXPECT_TRUE(in.answered(1, 9).calls.empty()) << "a stale ticket";
    in.answered(2, 10);
    EXPECT_EQ(in.heldBy(), SM);
}

}  // namespace
}  // namespace orvell
