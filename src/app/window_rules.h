#pragma once
// Which of the program's windows closes, hides or stays as it is, and whether a question may bring the main
// window back: the rules the desktop layer asks and applies. Pure functions of what the windows are now.
#include <cstddef>

namespace orvell {

// What the windows are when a rule is asked.
struct WindowsNow {
    bool mainVisible = true;        // the main window is shown (not hidden by a close)
    std::size_t otherWindows = 0;   // panels and stage windows open now
};

// The operator (or the window manager) closes the main window.
enum class MainCloseAnswer {
    Hide,   // other windows are open: the show goes on, the main window only hides and its page keeps running
    Close,  // it was the last window: the program ends
};
MainCloseAnswer mainWindowCloses(const WindowsNow& now);

// A panel or stage window went (`now` is counted without it): whether that was the program's last window,
// the main one being hidden, so that the program ends.
bool lastWindowWent(const WindowsNow& now);

// A question for the operator. One nobody asked for (an update offer) is put off while the main window is
// hidden: it would bring the main window back over the show. It comes again at the next check.
enum class QuestionAnswer { Show, PutOff };
QuestionAnswer questionWhen(const WindowsNow& now, bool unbidden);

// The operator's full-screen and minimise commands, from the menu or their keys, go to the active window.
enum class ViewCommand { FullScreen, Minimize };
enum class ViewCommandAnswer { Apply, Ignore };
// A stage window that covers a monitor for the audience keeps covering it: full screen off or minimised, it
// would show the audience the desktop. Every other window takes the command.
ViewCommandAnswer viewCommandFor(bool coversMonitor, ViewCommand command);

}  // namespace orvell
