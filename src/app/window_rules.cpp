/*
 * Answers window questions from the caller's snapshot alone, keeping no state between calls.
 */
#include "app/window_rules.h"

namespace orvell {

MainCloseAnswer mainWindowCloses(const WindowsNow& now) {
    return now.otherWindows > 0 ? MainCloseAnswer::Hide : MainCloseAnswer::Close;
}

// While the main window is visible this is false even with no others, so closing the last panel
// leaves the program running.
bool lastWindowWent(const WindowsNow& now) { return now.otherWindows == 0 && !now.mainVisible; }

QuestionAnswer questionWhen(const WindowsNow& now, bool unbidden) {
    return unbidden && !now.mainVisible ? QuestionAnswer::PutOff : QuestionAnswer::Show;
}

ViewCommandAnswer viewCommandFor(bool coversMonitor, ViewCommand) {
    return coversMonitor ? ViewCommandAnswer::Ignore : ViewCommandAnswer::Apply;
}

}  // namespace orvell
