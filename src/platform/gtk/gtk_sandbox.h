#pragma once
// The web engine's sandbox for page processes (app/web_sandbox.h says what they see).
#include <webkit2/webkit2.h>

namespace orvell {

// Switches the sandbox on for `context`, before any page process starts, with the bundle's Resources and
// the rest of sandboxPaths made visible read-only. When it is wanted and cannot start here (bubblewrap or
// xdg-dbus-proxy missing, no user namespaces), says so once on standard error and leaves it off. Returns
// whether it is on.
bool useWebSandbox(WebKitWebContext* context);

// Whether the sandbox was switched on (for the self-test's and the benchmarks' reports).
bool webSandboxOn();

}  // namespace orvell
