// The page extension: a module the web engine loads into each of its page processes. It takes the
// program's messages of page-callback texts and evaluates them in the page's main frame, many per message,
// which spares the engine one round of inter-process work per text.
//
// It also carries the page's messages to the program. The engine's own message handlers exist in every
// frame and arrive without saying which frame posted, so the program registers none: the extension gives
// `webkit.messageHandlers.native` and `.midi` to the main frame of a document of the server's origin only,
// and posts what they are given to the program together with the number of the document that posted it.
// Frames of other origins, opaque and sandboxed documents get nothing.
//
// Texts are evaluated only while the main frame's document is of the server's origin.
//
// The engine says that a navigation or a new window comes from the operator's action, but not in which
// frame the operator acted. The extension watches the operator's input in every frame, where no page script
// can see or stop it, and tells the program whether the latest went to the server document's own frame:
// a click in a frame of another site then opens nothing in the program's name.
//
// It also carries the media source of streaming addresses (see file_source.cpp), which asks the program
// for descriptors through a page of this process that shows a page of the server.
//
// With ORVELL_LOOP_TIMING set, it notes its process's long main-loop turns and long messages of texts in the
// program's timing file, so that a page's stall can be told the page process's own from the program's.
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/frame_trust.h"
#include "platform/gtk/loop_turns.h"
#include "platform/gtk/page_extension/file_source.h"
#include "platform/gtk/page_extension/page_bridge.h"
#include "platform/gtk/page_extension/page_state.h"
#include "platform/gtk/page_extension/page_texts.h"
#include "platform/gtk/page_extension/protocol.h"

namespace {

namespace pe = orvell::page_extension;
using pe::PageState;
using pe::privateWorld;
using pe::serverOrigin;
using pe::processName;
using pe::stateOf;
using pe::existingState;

void onWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) noexcept {
    PageState* state = stateOf(page);
    pe::watchInput(state, frame);
    if (!webkit_frame_is_main_frame(frame)) {
        std::string origin = pe::originOfSubframe(frame);
        auto it = std::find_if(state->frames.begin(), state->frames.end(),
                               [frame](const auto& entry) { return entry.first == frame; });
        if (it == state->frames.end()) {
            g_object_weak_ref(G_OBJECT(frame), pe::frameGone, state);
            state->frames.emplace_back(frame, origin);
        } else {
            it->second = origin;
        }
        pe::reportFrames(state);
        return;
    }
    std::string origin = pe::originOfFrame(frame);
    // A new document: the functions of the old one belong to its global object.
    pe::forgetForms(state);
    pe::forgetSubframes(state);
    state->reportedForeign.clear();
    if (state->mainFrame != frame) {
        pe::forgetFrame(state);
        state->mainFrame = frame;
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&state->mainFrame));
    }
    state->serial += 1;
    state->trusted = orvell::frame_trust::serverDocument(serverOrigin, origin);
    // Again with every document: a view whose program side started listening late still hears it.
    pe::sayReady(page);
    pe::send(page, pe::kDocumentMessage, g_variant_new(pe::kDocumentFormat, state->serial, origin.c_str()));
    if (state->trusted)
        pe::installBridge(state, frame);
    else
        pe::dropOpener(frame);
}

// The pages of this process, held weakly, in the order they were made.
std::vector<WebKitWebPage*> pages;

void pageGone(gpointer, GObject* page) noexcept {
    std::erase(pages, reinterpret_cast<WebKitWebPage*>(page));
    orvell::page_extension::fileSourcePageGone(reinterpret_cast<WebKitWebPage*>(page));
}

// The page to ask the program through for a descriptor (see frame_trust::descriptorPage).
WebKitWebPage* serverPage() {
    std::vector<orvell::frame_trust::PageView> views;
    views.reserve(pages.size());
    for (WebKitWebPage* page : pages) {
        PageState* state = existingState(page);
        orvell::frame_trust::PageView view;
        if (state) view = {state->serial, state->trusted, !state->reportedForeign.empty()};
        views.push_back(view);
    }
    auto at = orvell::frame_trust::descriptorPage(views);
    return at ? pages[*at] : nullptr;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    pages.push_back(page);
    g_object_weak_ref(G_OBJECT(page), pageGone, nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(pe::onUserMessage), nullptr);
    pe::sayReady(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) noexcept {
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(pe::kInitFormat))) {
        const gchar* origin = nullptr;
        g_variant_get(data, "(&s)", &origin);
        serverOrigin = origin ? origin : "";
    }
    processName = "pid " + std::to_string(getpid());
    orvell::loop_turns::start("page-turn", processName.c_str());
    orvell::page_extension::startFileSource();
    orvell::page_extension::setDescriptorPage(serverPage);
    privateWorld = webkit_script_world_new();
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
}
