#pragma once
// With timing on (see bridge/loop_timing.h): how long each turn of the calling thread's default GLib main
// loop worked between two waits for events, everything it dispatched included, noted under `kind`. The
// program times its own main loop this way ("turn"), and its page extension the main loop of each page
// process ("page-turn", with the process id), so a gap a page sees can be told the program's from the page
// process's own.
#include <glib.h>

namespace orvell::loop_turns {

// Wraps the default main context's poll function; `what` names the loop in each note. Does nothing when
// timing is off or when called a second time. `kind` and `what` must live as long as the process.
// Each long turn's note names what ran in it (see loop_timing::endTurn): the program's timed work and every
// source the loop dispatched, by the source's name, else by its callback ("orvell+0x..." for the program's
// own functions, for addr2line). GLib's own timeouts, idles and watches are timed from here; sources of
// other kinds are timed when they are attached through the program's g_source_attach (loop_sources.h).
void start(const char* kind, const char* what);

// Runs a source's dispatch function, as a part of the turn when on the timed thread. `kind` names the
// source's kind in the note ("timeout", "idle", "source", ...) and must live as long as the process.
gboolean timedDispatch(GSource* source, GSourceFunc callback, gpointer data,
                       gboolean (*dispatch)(GSource*, GSourceFunc, gpointer), const char* kind) noexcept;

// Whether a source of these functions is one of GLib's own kinds, timed by start() already.
bool isGlibKind(const GSourceFuncs* funcs);

}  // namespace orvell::loop_turns
