#pragma once
// What a page's documents are given by the extension: the bridge (`webkit.messageHandlers.native` and
// `.midi`) for the main frame of a server document, the watch on the operator's input in every frame, and a
// foreign document's opener taken away.
#include <webkit2/webkit-web-extension.h>

#include "platform/gtk/page_extension/page_state.h"

namespace orvell::page_extension {

// Listens, in the extension's own world, for the operator's input in the document `frame` holds now.
void watchInput(PageState* state, WebKitFrame* frame);
// Gives the document in `frame` (the main frame, of the server's origin) the bridge, before any of its
// scripts runs.
void installBridge(PageState* state, WebKitFrame* frame);
// A document of another origin in a window opened by a page loses its way back to the opener.
void dropOpener(WebKitFrame* frame);

}  // namespace orvell::page_extension
