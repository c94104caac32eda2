#pragma once
// The streaming address of opened files on a WebKitWebContext: "orvell-file://open/<key>" answered from
// the registry of open keys, with byte ranges, for pages of the own server only. Opening the file and
// every read happen off the main thread.
#include <webkit2/webkit2.h>

#include <memory>

namespace orvell {

class AppDelegate;

// Registers the scheme once on `context` (secure, CORS-enabled). Requests are decided by the owner.
void registerFileScheme(WebKitWebContext* context, std::weak_ptr<AppDelegate> owner);

}  // namespace orvell
