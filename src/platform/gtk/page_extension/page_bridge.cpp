#include "platform/gtk/page_extension/page_bridge.h"

#include "bridge/frame_trust.h"
#include "platform/gtk/page_extension/protocol.h"

namespace orvell::page_extension {

namespace pe = ::orvell::page_extension;

namespace {
// What an input watcher knows: the page and the frame it watches, both held weakly.
struct InputWatch {
    WebKitWebPage* page = nullptr;
    WebKitFrame* frame = nullptr;
};

void freeInputWatch(gpointer data) noexcept {
    auto* watch = static_cast<InputWatch*>(data);
    if (watch->page) g_object_remove_weak_pointer(G_OBJECT(watch->page), reinterpret_cast<gpointer*>(&watch->page));
    if (watch->frame)
        g_object_remove_weak_pointer(G_OBJECT(watch->frame), reinterpret_cast<gpointer*>(&watch->frame));
    delete watch;
}

// The operator's input reached the watched frame: the program hears of it before the engine asks about
// anything the input starts (both go the same way, in order).
void onInput(gpointer data) noexcept {
    auto* watch = static_cast<InputWatch*>(data);
    if (!watch->page) return;
    PageState* state = stateOf(watch->page);
    bool inServer = orvell::frame_trust::inputInServer(watch->frame && watch->frame == state->mainFrame,
                                                        state->trusted);
    if (state->inputSerial == state->serial && state->inputInServer == inServer) return;
    state->inputSerial = state->serial;
    state->inputInServer = inServer;
    send(watch->page, pe::kInputMessage, g_variant_new(pe::kInputFormat, state->serial, inServer));
}

}  // namespace

// Listens, in the extension's own world, for the operator's input in the document `frame` holds now. The
// listeners go with the document; only events the engine made from real input count.
void watchInput(PageState* state, WebKitFrame* frame) {
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
    if (!own) return;
    constexpr const char* kWatch =
        "(report) => { const seen = (e) => { if (e.isTrusted) report(); }; "
        "for (const t of ['keydown', 'keyup', 'mousedown', 'mouseup', 'click', 'auxclick', 'dblclick', "
        "'pointerdown', 'pointerup', 'touchstart', 'touchend', 'contextmenu']) "
        "addEventListener(t, seen, { capture: true, passive: true }); }";
    JSCValue* install = jsc_context_evaluate(own, kWatch, -1);
    if (install && jsc_value_is_function(install)) {
        auto* watch = new InputWatch{state->page, frame};
        g_object_add_weak_pointer(G_OBJECT(state->page), reinterpret_cast<gpointer*>(&watch->page));
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&watch->frame));
        JSCValue* report =
            jsc_value_new_function(own, nullptr, G_CALLBACK(onInput), watch, freeInputWatch, G_TYPE_NONE, 0);
        if (JSCValue* v = jsc_value_function_call(install, JSC_TYPE_VALUE, report, G_TYPE_NONE)) g_object_unref(v);
        g_object_unref(report);
    }
    if (install) g_object_unref(install);
    jsc_context_clear_exception(own);
    g_object_unref(own);
}

namespace {
// What a page's postMessage function knows: the page (held weakly), the handler and the document it was
// made for.
struct PostTarget {
    WebKitWebPage* page = nullptr;
    const char* handler = nullptr;
    std::uint64_t serial = 0;
};

void freePostTarget(gpointer data) noexcept {
    auto* target = static_cast<PostTarget*>(data);
    if (target->page) g_object_remove_weak_pointer(G_OBJECT(target->page), reinterpret_cast<gpointer*>(&target->page));
    delete target;
}

void onPost(JSCValue* body, gpointer data) noexcept {
    auto* target = static_cast<PostTarget*>(data);
    if (!target->page || !body) return;
    PageState* state = stateOf(target->page);
    // A function kept by a frame after its document went is not the new document's.
    if (!orvell::frame_trust::postCounts(state->trusted, state->serial, target->serial)) return;
    gchar* json = jsc_value_to_json(body, 0);
    // undefined and cyclic values have no JSON form: such a message is dropped like any malformed one.
    if (JSCContext* ctx = jsc_value_get_context(body)) jsc_context_clear_exception(ctx);
    if (!json) return;
    send(target->page, pe::kPostMessage, g_variant_new(pe::kPostFormat, target->serial, target->handler, json));
    g_free(json);
}

}  // namespace

// Gives the document in `frame` (the main frame, of the server's origin) `webkit.messageHandlers.native`
// and `.midi`, as the engine would give them, before any of its scripts runs.
void installBridge(PageState* state, WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    if (!context) return;
    JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
    for (const char* name : {"midi", "native"}) {
        auto* target = new PostTarget{state->page, name, state->serial};
        g_object_add_weak_pointer(G_OBJECT(state->page), reinterpret_cast<gpointer*>(&target->page));
        JSCValue* post = jsc_value_new_function(context, "postMessage", G_CALLBACK(onPost), target, freePostTarget,
                                                G_TYPE_NONE, 1, JSC_TYPE_VALUE);
        JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
        jsc_value_object_define_property_data(handler, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, post);
        jsc_value_object_define_property_data(handlers, name, JSC_VALUE_PROPERTY_ENUMERABLE, handler);
        g_object_unref(handler);
        g_object_unref(post);
    }
    JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_define_property_data(webkit, "messageHandlers", JSC_VALUE_PROPERTY_ENUMERABLE, handlers);
    JSCValue* global = jsc_context_get_global_object(context);
    // Configurable: a window that moves on from its first blank document to one of the same origin keeps its
    // global object, and the new document's handlers must replace the old one's.
    jsc_value_object_define_property_data(global, "webkit", JSC_VALUE_PROPERTY_CONFIGURABLE, webkit);
    g_object_unref(global);
    g_object_unref(webkit);
    g_object_unref(handlers);
    jsc_context_clear_exception(context);
    g_object_unref(context);
}

// A document of another origin in a window opened by a page loses its way back to the opener, so it cannot
// navigate the main window (an opener keeps that power across origins).
void dropOpener(WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    if (!context) return;
    if (JSCValue* v = jsc_context_evaluate(context, "window.opener = null", -1)) g_object_unref(v);
    jsc_context_clear_exception(context);
    g_object_unref(context);
}

}  // namespace orvell::page_extension
