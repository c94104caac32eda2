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

// Answers page processes' questions for read-only descriptors of opened files (the page extension's
// descriptor message, which its media source sends) from the owner's open keys. The shell makes one and
// every web view's host holds it (GtkWebHost::answerDescriptors), so the road from a page process to the
// owner is as long-lived as the views it comes through, and no more.
class FileDescriptors {
public:
    explicit FileDescriptors(std::weak_ptr<AppDelegate> owner) : owner_(std::move(owner)) {}
    // A question asked through a view that does or does not show a page of the server now. The file is
    // opened off the main thread; the answer carries the descriptor, or none for a key that is not open, a
    // view that shows no server page or an owner that is gone.
    void answer(WebKitUserMessage* message, bool showsServerPage) const;

private:
    std::weak_ptr<AppDelegate> owner_;
};

}  // namespace orvell
