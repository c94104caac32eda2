#pragma once
// With timing on (see bridge/loop_timing.h), the sources that libraries attach to the program's main loop
// themselves (the web engine's, GDK's, GIO's) are timed as parts of the turn that dispatches them, and so is
// each GDK event by its type, so that a long turn of the main loop names what ran in it. The program's own
// g_source_attach stands in front of GLib's (the libraries' calls reach it first); with timing off it only
// passes the call on.
namespace orvell::loop_sources {

// Times each GDK event GTK handles, as "event:TYPE" (call once GTK is initialised; nothing when timing is off).
void timeEvents();

}  // namespace orvell::loop_sources
