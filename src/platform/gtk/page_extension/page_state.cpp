/*
 * Keeps one record per page, attached to the page object itself, and derives from it what the
 * program is told about the page's frames. The record is made on first use and freed with the
 * page. Frames are held only weakly, so each registration has to be undone before its record goes.
 * Origins are read by evaluating small scripts in the private world, which must exist before the
 * first frame is examined.
 */
#include "platform/gtk/page_extension/page_state.h"

#include <algorithm>

#include "bridge/frame_trust.h"
#include "platform/gtk/page_extension/protocol.h"

namespace orvell::page_extension {

namespace pe = ::orvell::page_extension;

WebKitScriptWorld* privateWorld = nullptr;
std::string serverOrigin;
std::string processName;

namespace {
constexpr const char* kStateKey = "orvell-page-state";
}  // namespace

// Lets go of the form functions and the context they were made in.
void releaseFormFunctions(PageState* state) {
    // The emptied list must not be indexed. The null context makes formFunction see a mismatch and
    // resize the list before using it.
    state->forms.clear();
    state->formsContext.reset();
    state->formsSource.clear();
}

void forgetForms(PageState* state) {
    releaseFormFunctions(state);
    state->runReactions.reset();
    state->ownContext.reset();
}

void forgetFrame(PageState* state) {
    // A frame that went away has already nulled this field, so non-null means the weak pointer is
    // still registered. Left registered, it would later write into a replaced or freed field.
    if (state->mainFrame)
        g_object_remove_weak_pointer(G_OBJECT(state->mainFrame), reinterpret_cast<gpointer*>(&state->mainFrame));
    state->mainFrame = nullptr;
}

void forgetSubframes(PageState* state) {
    // Function and data must match the g_object_weak_ref call made when the frame was first
    // listed. Frames that died were already erased by frameGone.
    for (auto& entry : state->frames) g_object_weak_unref(G_OBJECT(entry.first), frameGone, state);
    state->frames.clear();
}

namespace {
// Runs as the page's data destructor. Weak references go before the delete, since a frame
// outliving the page would otherwise notify freed memory.
void freeState(gpointer data) noexcept {
    auto* state = static_cast<PageState*>(data);
    forgetFrame(state);
    forgetForms(state);
    forgetSubframes(state);
    delete state;
}

}  // namespace

PageState* existingState(WebKitWebPage* page) {
    return static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
}

PageState* stateOf(WebKitWebPage* page) {
    auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
    if (!state) {
        state = new PageState;
        state->page = page;
        g_object_set_data_full(G_OBJECT(page), kStateKey, state, freeState);
    }
    return state;
}

void send(WebKitWebPage* page, const char* name, GVariant* params) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, params), nullptr, nullptr, nullptr);
}

// Tells the program the first origin other than the server's among the frames, when that changed.
void reportFrames(PageState* state) {
    std::vector<std::string> origins;
    origins.reserve(state->frames.size());
    for (const auto& entry : state->frames) origins.push_back(entry.second);
    // With server origin S and frames S, B, C, this sends B. Adding D sends nothing, and losing B
    // then sends C.
    std::string foreign = orvell::frame_trust::firstForeignOrigin(serverOrigin, origins);
    if (foreign == state->reportedForeign) return;
    state->reportedForeign = foreign;
    send(state->page, pe::kFramesMessage, g_variant_new(pe::kFramesFormat, foreign.c_str()));
}

void frameGone(gpointer data, GObject* frame) noexcept {
    auto* state = static_cast<PageState*>(data);
    // The frame is being disposed, so only its address is compared. Its weak reference is already
    // spent.
    std::erase_if(state->frames, [frame](const auto& entry) { return G_OBJECT(entry.first) == frame; });
    reportFrames(state);
}

// The serialised origin of the frame's document, read where no page script can interfere.
std::string originOfFrame(WebKitFrame* frame) {
    // Stays "null", as for an opaque origin, when there is no context or no string result.
    std::string origin = "null";
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
    if (!own) return origin;
    if (JSCValue* v = jsc_context_evaluate(own, "self.origin", -1)) {
        if (jsc_value_is_string(v)) {
            gchar* text = jsc_value_to_string(v);
            if (text) origin = text;
            g_free(text);
        }
        g_object_unref(v);
    }
    jsc_context_clear_exception(own);
    g_object_unref(own);
    return origin;
}

// The origin a frame inside the page counts with (see frame_trust::subframeOrigin).
std::string originOfSubframe(WebKitFrame* frame) {
    std::string origin = originOfFrame(frame);
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
    if (!own) return origin;
    // A sandboxed frame can keep the server's origin through allow-same-origin, so the origin
    // alone doesn't settle it. The script climbs to the top: a plain frame inside a sandboxed one
    // gives true at the second step.
    bool sandboxed = false;
    // frameElement is null across origins: such a frame is foreign by its origin already.
    constexpr const char* kSandboxed =
        "(() => { try { for (let w = self; w !== w.parent; w = w.parent) { const f = w.frameElement; "
        "if (!f) return false; if (f.hasAttribute('sandbox')) return true; } } catch (e) {} return false; })()";
    if (JSCValue* v = jsc_context_evaluate(own, kSandboxed, -1)) {
        sandboxed = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        g_object_unref(v);
    }
    jsc_context_clear_exception(own);
    g_object_unref(own);
    return orvell::frame_trust::subframeOrigin(origin, sandboxed);
}

// Takes the page, not its state, because it is also called at page creation, before a state
// exists.
void sayReady(WebKitWebPage* page) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(pe::kReadyMessage, nullptr), nullptr, nullptr,
                                         nullptr);
}

}  // namespace orvell::page_extension
