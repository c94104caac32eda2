#pragma once
// The page extension's half of the trust seam (the program's half is PageTrust): what the extension,
// which sees a page's frames and documents, decides about them. Pure functions of what it read from the
// engine, compiled into the extension and tested here; nothing in this file knows the engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::frame_trust {

// Whether a main frame's document of the serialised origin `documentOrigin` is a page of the server. Without a
// server origin nothing is; an opaque document ("null") never is.
bool serverDocument(std::string_view serverOrigin, std::string_view documentOrigin);

// The origin a frame inside a page counts with: a sandboxed frame (or one inside a sandboxed frame) is opaque
// whatever its document's origin, since the page that made it meant it to be foreign.
std::string subframeOrigin(std::string_view documentOrigin, bool sandboxed);

// The first origin other than the server's among the origins of a page's frames (in the order the frames
// came), or "" when every frame is the server's.
std::string firstForeignOrigin(std::string_view serverOrigin, const std::vector<std::string>& frameOrigins);

// Whether the operator's input counts as the server document's own: it reached the main frame, and the main
// frame's document is the server's.
bool inputInServer(bool reachedMainFrame, bool documentTrusted);

// Whether a message posted through a postMessage function made for document `madeFor` counts, the main
// frame holding document `serialNow` (trusted or not): a function kept by a frame after its document went is
// not the new document's.
bool postCounts(bool documentTrusted, std::uint64_t serialNow, std::uint64_t madeFor);

// What the extension knows of one page of its process.
struct PageView {
    std::uint64_t serial = 0;     // number of its main frame's document, 0: none yet
    bool trusted = false;         // that document is the server's
    bool foreignFrames = false;   // a frame of another origin is in it
};

// The page to ask the program through for a descriptor of an opened file. A media source does not know which
// page it plays in, and the program's windows share the process: so it asks only while every page with a
// document shows one of the server with no frame of another origin, through the first of them. Otherwise
// none is asked (pages without a document yet run no script and play nothing).
std::optional<std::size_t> descriptorPage(const std::vector<PageView>& pages);

}  // namespace orvell::frame_trust
