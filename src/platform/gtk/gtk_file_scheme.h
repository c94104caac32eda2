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

// Answers a page process's question for a read-only descriptor of an opened file (the page extension's
// descriptor message, which its media source sends), asked through a view that does or does not show a
// page of the server now. The file is opened off the main thread; the answer carries the descriptor, or
// none for a key that is not open or a view that shows no server page.
void answerDescriptorRequest(WebKitUserMessage* message, bool showsServerPage);

}  // namespace orvell
