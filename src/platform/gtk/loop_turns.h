#pragma once
// With timing on (see bridge/loop_timing.h): how long each turn of the calling thread's default GLib main
// loop worked between two waits for events, everything it dispatched included, noted under `kind`. The
// program times its own main loop this way ("turn"), and its page extension the main loop of each page
// process ("page-turn", with the process id), so a gap a page sees can be told the program's from the page
// process's own.
namespace orvell::loop_turns {

// Wraps the default main context's poll function; `what` names the loop in each note. Does nothing when
// timing is off or when called a second time. `kind` and `what` must live as long as the process.
void start(const char* kind, const char* what);

}  // namespace orvell::loop_turns
