#pragma once
// Message dialogs of the program, in one place: the owner's alerts, the page's dialogs and every other
// question the program asks. Each one shown is also appended as one JSON line to the file named by
// ORVELL_TEST_ALERTS when that is set, so that the end-to-end tests can read what the operator would see.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvell::dialogs {

struct Spec {
    std::string kind;          // what asked: "alert", "sheet", "ask", "confirm", … (recorded only)
    std::string message;       // primary text
    std::string informative;   // secondary text, may be empty
    std::vector<std::string> buttons;  // left to right as read; the first one is the default
    GtkMessageType type = GTK_MESSAGE_INFO;
    // Raised by the program on its own: no modality, no keyboard focus and no default button; only a click
    // on one of its buttons (or the window manager's close) answers it.
    bool unbidden = false;
};

// Attached to `parent` (modal for that window's group, unless unbidden); returns at once: no dialog of the
// program runs a main loop of its own, so the main queue never waits for an answer. The dialog comes up over
// the next few turns of the main loop, after dialogs asked for earlier; should `parent` go first, it never
// comes and never answers. `done` (may be empty) gets the button
// index or -1 on the main thread once it is answered.
void show(GtkWindow* parent, const Spec& spec, std::function<void(int)> done = {});

// As show, with a text field holding `text` that has the keyboard at once; Return in it answers with the
// default button. `done` also gets the field's text as it stood when the dialog was answered.
void showEntry(GtkWindow* parent, const Spec& spec, const std::string& text,
               std::function<void(int, std::string)> done);

// A dialog of the program's own: also for dialogs built elsewhere (a prompt with an entry field).
// `entry`: the starting text of a text field the dialog holds.
void record(const Spec& spec, const std::optional<std::string>& entry = std::nullopt);

// Builds the dialog without showing it (for callers that add their own widgets, such as a text field).
GtkWidget* build(GtkWindow* parent, const Spec& spec);

}  // namespace orvell::dialogs
