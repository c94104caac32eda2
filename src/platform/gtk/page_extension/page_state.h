#pragma once
// What the page extension knows of the pages of its process: each page's main frame and documents, the
// other frames in it and their origins, and the functions it compiled for them; and the messages it sends
// the program about them. Shared by the extension's files (see page_callbacks.cpp).
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"

namespace orvell::page_extension {

// A script world of the extension's own, which no page script can see or change.
extern WebKitScriptWorld* privateWorld;
// The origin of the program's server pages, from the program.
extern std::string serverOrigin;
// This process in the program's timing notes (ORVELL_LOOP_TIMING), which it shares with the program.
extern std::string processName;

// What the extension knows of one page: its main frame, as the default script world last handed it over
// (held weakly: the engine drops frame objects whose frame went away), and the functions of the known call
// forms, compiled in the context of the document they were made for.
struct PageState {
    WebKitFrame* mainFrame = nullptr;
    GObjectPtr<JSCContext> formsContext;
    std::string formsSource;  // the document's address the functions were made with
    std::vector<GObjectPtr<JSCValue>> forms;
    // The reactions runner, made once per document in the extension's own world.
    GObjectPtr<JSCContext> ownContext;
    GObjectPtr<JSCValue> runReactions;

    WebKitWebPage* page = nullptr;  // the owner of this state
    std::uint64_t serial = 0;       // number of the main frame's document
    bool trusted = false;           // that document is of the server's origin
    // The other frames that run script, held weakly, with their documents' origins.
    std::vector<std::pair<WebKitFrame*, std::string>> frames;
    std::string reportedForeign;    // what the program last heard of them
    // Where the operator's latest input went, as the program last heard it.
    std::uint64_t inputSerial = 0;
    bool inputInServer = false;
};

// The page's state, made on first use; it goes with the page.
PageState* stateOf(WebKitWebPage* page);
// The page's state when it has one, else null.
PageState* existingState(WebKitWebPage* page);

// Lets go of the form functions and the context they were made in.
void releaseFormFunctions(PageState* state);
// Lets go of everything compiled for the page's document (a new document came).
void forgetForms(PageState* state);
void forgetFrame(PageState* state);
void forgetSubframes(PageState* state);
// A frame the state held weakly went away (a weak reference's notify).
void frameGone(gpointer data, GObject* frame) noexcept;

void send(WebKitWebPage* page, const char* name, GVariant* params);
// Tells the program the first origin other than the server's among the frames, when that changed.
void reportFrames(PageState* state);
// Tells the program the extension runs in this page.
void sayReady(WebKitWebPage* page);

// The serialised origin of the frame's document, read where no page script can interfere.
std::string originOfFrame(WebKitFrame* frame);
// The origin a frame inside the page counts with (see frame_trust::subframeOrigin).
std::string originOfSubframe(WebKitFrame* frame);

}  // namespace orvell::page_extension
