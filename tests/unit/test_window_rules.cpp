#include <gtest/gtest.h>

#include "app/window_rules.h"

using namespace orvell;

namespace {

TEST(WindowRules, ClosingTheMainWindowHidesItWhileOthersAreOpen) {
    struct Case {
        WindowsNow now;
        MainCloseAnswer answer;
    };
    const Case cases[] = {
        {{true, 0}, MainCloseAnswer::Close},
        {{true, 1}, MainCloseAnswer::Hide},
        {{true, 3}, MainCloseAnswer::Hide},
        // Hidden already (closed again through the window manager): the same rule.
        {{false, 0}, MainCloseAnswer::Close},
        {{false, 2}, MainCloseAnswer::Hide},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mainWindowCloses(c.now), c.answer) << c.now.mainVisible << " " << c.now.otherWindows;
}

TEST(WindowRules, TheLastWindowGoingEndsTheProgramOnlyWithTheMainWindowHidden) {
    struct Case {
        WindowsNow now;  // after the window went
        bool ends;
    };
    const Case cases[] = {
        {{false, 0}, true},
        {{false, 1}, false},  // another stage window still shows
        {{true, 0}, false},   // the main window is still up
        {{true, 2}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lastWindowWent(c.now), c.ends) << c.now.mainVisible << " " << c.now.otherWindows;
}

TEST(WindowRules, AnUnbiddenQuestionWaitsWhileTheMainWindowIsHidden) {
    struct Case {
        WindowsNow now;
        bool unbidden;
        QuestionAnswer answer;
    };
    const Case cases[] = {
        {{true, 0}, false, QuestionAnswer::Show},
        {{true, 2}, true, QuestionAnswer::Show},
        {{false, 1}, true, QuestionAnswer::PutOff},
        // Asked for by the operator or the page: the main window comes back to carry it.
        {{false, 1}, false, QuestionAnswer::Show},
    };
    for (const auto& c : cases)
        EXPECT_EQ(questionWhen(c.now, c.unbidden), c.answer)
            << c.now.mainVisible << " " << c.now.otherWindows << " " << c.unbidden;
}

TEST(WindowRules, ACoveringStageWindowIgnoresFullScreenAndMinimise) {
    for (ViewCommand command : {ViewCommand::FullScreen, ViewCommand::Minimize}) {
        EXPECT_EQ(viewCommandFor(true, command), ViewCommandAnswer::Ignore);
        EXPECT_EQ(viewCommandFor(false, command), ViewCommandAnswer::Apply);
    }
}

}  // namespace
