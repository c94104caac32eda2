#pragma once
// Who is speaking in one web view, and whether the program may speak to it.
//
// The engine hands a page's message over without saying which frame or document posted it. The page
// extension, which runs beside the page and sees its frames, gives the bridge to one frame only: the main
// frame of a document whose origin is the server's. It numbers the main frame's documents and reports each
// one (its number and origin) before anything that document posts, and it reports whether any frame of the
// view shows a document of another origin. This class keeps what the extension last reported for one view
// and answers from it; it never looks at the view's current address, which the engine sets to the requested
// one as soon as a load starts.
//
// A committed load makes the view's document unknown until the extension reports the new one: until then
// no message counts and no callback goes in. The extension also reports where the operator's latest input
// went, which tells an action of the server's own document from one in a frame inside it.
//
// Without the extension nothing can tell frames apart: no message counts, and the committed address alone
// says whether the view shows a server page.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/url.h"

namespace orvell {

class PageTrust {
public:
    explicit PageTrust(const HostSetting& server) : server_(serverOrigin(server)) {}

    // The page extension runs in the view's page process, or that process ended.
    void extensionUp() { extensionUp_ = true; }
    void extensionGone();
    // The view committed a document at `uri` (the engine's committed-load event).
    void committed(std::string_view uri);
    // The extension's report of the main frame's document `serial` and its serialised origin ("null" when
    // opaque).
    void documentReported(std::uint64_t serial, std::string_view origin);
    // The extension's report of the view's frames: the first origin of another origin it holds, or empty.
    void framesReported(std::string_view foreignOrigin) { foreignFrame_ = foreignOrigin; }
    // The extension's word that the operator's latest input went to a frame of document `serial`: to that
    // document's own frame while it is of the server (`inServer`), or to another frame.
    void inputReported(std::uint64_t serial, bool inServer);

    // Whether a message posted by document `serial` counts.
    bool postCounts(std::uint64_t serial) const;
    // Whether the view shows a page of the server now (callbacks may go into it).
    bool showsServerPage() const;
    // Whether every frame of the view that runs script is of the server (the view may open stage windows and
    // play bars, and gets the devices without a question).
    bool allFramesOfServer() const { return showsServerPage() && foreignFrame_.empty(); }
    // Whether the operator's latest input went to the server document's own frame (not to a frame inside
    // it). Without the extension frames cannot be told apart: then a server page with no other frame known
    // stands for its frames.
    bool inputInServerDocument() const;
    // The origin to name in a question the view raises: its document's, or that of a frame of another origin.
    std::string originToName() const;
    const std::string& serverOriginText() const { return server_; }

private:
    std::string server_;
    bool extensionUp_ = false;
    std::string committedOrigin_;   // of the committed address, empty when it has none of its own
    bool reported_ = false;         // the extension reported a document since it came up
    std::uint64_t serial_ = 0;
    std::string origin_;            // the reported document's origin
    std::string foreignFrame_;
    bool inputInServer_ = false;    // of the reported document
};

}  // namespace orvell
