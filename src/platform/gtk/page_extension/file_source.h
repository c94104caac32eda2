#pragma once
// The media source of streaming addresses ("orvell-file://open/KEY") inside a page process: a GStreamer
// element the engine's player picks for that scheme, reading the opened file through a read-only
// descriptor the program hands over for the key. The page process opens nothing by path.
#include <webkit2/webkit-web-extension.h>

namespace orvell::page_extension {

// Lets the engine's player take the scheme in this process and registers the element. Call once, from
// the extension's initialisation on the page process's main thread, before any player exists.
void startFileSource();

// The page through which descriptors are asked for (one whose main frame shows a page of the server), or
// null; called on the main thread.
using DescriptorPage = WebKitWebPage* (*)();
void setDescriptorPage(DescriptorPage pick);

// A page of this process went away: the descriptors asked through it are not handed out again.
void fileSourcePageGone(WebKitWebPage* page);

}  // namespace orvell::page_extension
