#pragma once
// The web engine's context and settings every view of the program shares: made for a show, which must keep
// its timing whatever the operator does with its windows.
#include <webkit2/webkit2.h>

namespace orvell {

// The engine's context of every view of the program, made once (with the engine's sandbox on and its
// memory checks moved out of the show's way).
WebKitWebContext* showContext();

// Switches off the engine's features that slow a page down when its window is covered, minimised or on
// another desktop.
void disableBackgroundThrottling(WebKitSettings* settings);

}  // namespace orvell
