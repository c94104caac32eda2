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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bridge/frame_trust.h"
#include "bridge/known_calls.h"
#include "bridge/loop_timing.h"
#include "platform/gtk/page_extension/file_source.h"
#include "platform/gtk/page_extension/protocol.h"
#include "platform/gtk/loop_turns.h"

namespace {

namespace pe = orvell::page_extension;

constexpr const char* kStateKey = "orvell-page-state";

// A script world of the extension's own, which no page script can see or change.
WebKitScriptWorld* privateWorld = nullptr;

// The origin of the program's server pages, from the program.
std::string serverOrigin;

// This process in the program's timing notes (ORVELL_LOOP_TIMING), which it shares with the program.
std::string processName;

// Texts evaluated through the engine's script interface leave the promise reactions they start waiting
// for the page's next task, which may be long in coming. The engine runs waiting reactions whenever it
// leaves a script call of its own, such as an event listener: one such call, made in the private world on
// an object no page can reach, lets them run when the message is done. The target, its listener and the
// event are made once per document; an event may be dispatched again once its dispatch is over.
constexpr const char* kRunReactions =
    "(() => { const t = new EventTarget(), e = new Event('x'); t.addEventListener('x', () => {}); "
    "return () => t.dispatchEvent(e); })()";

// What the extension knows of one page: its main frame, as the default script world last handed it over
// (held weakly: the engine drops frame objects whose frame went away), and the functions of the known call
// forms, compiled in the context of the document they were made for.
struct PageState {
    WebKitFrame* mainFrame = nullptr;
    JSCContext* formsContext = nullptr;
    std::string formsSource;  // the document's address the functions were made with
    std::vector<JSCValue*> forms;
    // The reactions runner, made once per document in the extension's own world.
    JSCContext* ownContext = nullptr;
    JSCValue* runReactions = nullptr;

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

// Lets go of the form functions and the context they were made in.
void releaseFormFunctions(PageState* state) {
    for (JSCValue* f : state->forms)
        if (f) g_object_unref(f);
    state->forms.clear();
    if (state->formsContext) g_object_unref(state->formsContext);
    state->formsContext = nullptr;
    state->formsSource.clear();
}

void forgetForms(PageState* state) {
    releaseFormFunctions(state);
    if (state->runReactions) g_object_unref(state->runReactions);
    state->runReactions = nullptr;
    if (state->ownContext) g_object_unref(state->ownContext);
    state->ownContext = nullptr;
}

void forgetFrame(PageState* state) {
    if (state->mainFrame)
        g_object_remove_weak_pointer(G_OBJECT(state->mainFrame), reinterpret_cast<gpointer*>(&state->mainFrame));
    state->mainFrame = nullptr;
}

void frameGone(gpointer data, GObject* frame) noexcept;

void forgetSubframes(PageState* state) {
    for (auto& entry : state->frames) g_object_weak_unref(G_OBJECT(entry.first), frameGone, state);
    state->frames.clear();
}

void freeState(gpointer data) noexcept {
    auto* state = static_cast<PageState*>(data);
    forgetFrame(state);
    forgetForms(state);
    forgetSubframes(state);
    delete state;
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
    std::string foreign = orvell::frame_trust::firstForeignOrigin(serverOrigin, origins);
    if (foreign == state->reportedForeign) return;
    state->reportedForeign = foreign;
    send(state->page, pe::kFramesMessage, g_variant_new(pe::kFramesFormat, foreign.c_str()));
}

void frameGone(gpointer data, GObject* frame) noexcept {
    auto* state = static_cast<PageState*>(data);
    std::erase_if(state->frames, [frame](const auto& entry) { return G_OBJECT(entry.first) == frame; });
    reportFrames(state);
}

// The serialised origin of the frame's document, read where no page script can interfere.
std::string originOfFrame(WebKitFrame* frame) {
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

void sayReady(WebKitWebPage* page) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(pe::kReadyMessage, nullptr), nullptr, nullptr,
                                         nullptr);
}

WebKitFrame* mainFrameOf(WebKitWebPage* page) {
    PageState* state = stateOf(page);
    if (state->mainFrame) return state->mainFrame;
    // A text that arrives before the first document of this process had its window set up: the page's
    // current main frame, as the engine's own evaluation would use.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GVariant* resultOf(JSCContext* context, JSCValue* value) {
    gboolean ok = FALSE, isBool = FALSE, boolValue = FALSE, isString = FALSE;
    gchar* text = nullptr;
    if (JSCException* exception = jsc_context_get_exception(context)) {
        // As the engine's own evaluation words it: "source:line:column: message".
        gchar* message = jsc_exception_to_string(exception);
        const char* uri = jsc_exception_get_source_uri(exception);
        text = uri ? g_strdup_printf("%s:%u:%u: %s", uri, jsc_exception_get_line_number(exception),
                                     jsc_exception_get_column_number(exception), message ? message : "")
                   : g_strdup(message ? message : "");
        g_free(message);
    } else if (value) {
        ok = TRUE;
        isBool = jsc_value_is_boolean(value);
        boolValue = isBool && jsc_value_to_boolean(value);
        isString = jsc_value_is_string(value);
        text = jsc_value_to_string(value);
        // Converting an odd value may itself throw; that is not the text's failure.
        jsc_context_clear_exception(context);
    }
    const char* bytes = text ? text : "";
    GVariant* textValue = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, strlen(bytes), 1);
    g_free(text);
    return g_variant_new("(bbbb@ay)", ok, isBool, boolValue, isString, textValue);
}

void runReactionsOf(PageState* state, WebKitFrame* frame) {
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
    if (!own) return;
    if (state->ownContext != own) {
        if (state->runReactions) g_object_unref(state->runReactions);
        state->runReactions = nullptr;
        if (state->ownContext) g_object_unref(state->ownContext);
        state->ownContext = JSC_CONTEXT(g_object_ref(own));
    }
    if (!state->runReactions) {
        JSCValue* made = jsc_context_evaluate(own, kRunReactions, -1);
        if (made && jsc_value_is_function(made)) {
            state->runReactions = made;
        } else if (made) {
            g_object_unref(made);
        }
    }
    if (state->runReactions) {
        if (JSCValue* v = jsc_value_function_call(state->runReactions, G_TYPE_NONE)) g_object_unref(v);
    }
    jsc_context_clear_exception(own);
    g_object_unref(own);
}

// The function standing in for texts of a known form (of one byte array length) in this context; made on
// first use.
JSCValue* formFunction(PageState* state, JSCContext* context, const orvell::KnownCall& call, const char* source) {
    // A new context, or the same document under a new address (history.pushState, a fragment): made anew,
    // so stack traces read the address a text would carry.
    if (state->formsContext != context || state->formsSource != (source ? source : "")) {
        releaseFormFunctions(state);
        state->forms.assign(orvell::knownCallForms().size() * (orvell::kKnownCallMaxBytes + 1), nullptr);
        state->formsContext = JSC_CONTEXT(g_object_ref(context));
        state->formsSource = source ? source : "";
    }
    JSCValue*& f = state->forms[call.form * (orvell::kKnownCallMaxBytes + 1) + call.arrayLength];
    if (!f) {
        std::string text = orvell::knownCallFunction(call.form, call.arrayLength);
        jsc_context_clear_exception(context);
        JSCValue* made = jsc_context_evaluate_with_source_uri(context, text.c_str(), -1, source, 1);
        if (made && jsc_value_is_function(made) && !jsc_context_get_exception(context)) {
            f = made;
        } else if (made) {
            g_object_unref(made);
        }
        jsc_context_clear_exception(context);
    }
    return f;
}

// One text: through its form's function when it has one (its name then goes to `form`), else evaluated as
// text.
JSCValue* evaluateText(PageState* state, JSCContext* context, const char* code, gsize length, const char* source,
                       const char*& form) {
    form = nullptr;
    if (auto call = orvell::matchKnownCall(std::string_view(code, length))) {
        if (JSCValue* f = formFunction(state, context, *call, source)) {
            form = orvell::knownCallForms()[call->form].name;
            // Held through the call: the page's code runs inside it.
            g_object_ref(f);
            std::vector<JSCValue*> args;
            args.reserve(call->args.size() + call->arrayLength);
            for (const auto& a : call->args) {
                if (a.isNumber) {
                    args.push_back(jsc_value_new_number(context, a.number));
                } else if (a.isBytes) {
                    // One argument per byte: the function's own array literal makes the array.
                    for (std::uint8_t b : a.bytes) args.push_back(jsc_value_new_number(context, b));
                } else {
                    // The engine copies the characters; the bytes need to live only through this call.
                    GBytes* bytes = g_bytes_new_static(a.text.data(), a.text.size());
                    args.push_back(jsc_value_new_string_from_bytes(context, bytes));
                    g_bytes_unref(bytes);
                }
            }
            JSCValue* value = jsc_value_function_callv(f, static_cast<guint>(args.size()), args.data());
            for (JSCValue* v : args) g_object_unref(v);
            g_object_unref(f);
            return value;
        }
    }
    return jsc_context_evaluate_with_source_uri(context, code ? code : "", static_cast<gssize>(length), source, 1);
}

// A text evaluated as text, in a timing note: its first characters.
std::string describeText(std::string_view text) {
    std::string out(text.substr(0, 48));
    for (char& c : out)
        if (c < 0x20 || c > 0x7E) c = ' ';
    return out;
}

gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), pe::kTextsMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pe::kTextsFormat))) return FALSE;
    // With timing on, the message is noted when it took long, with its slowest text, to tell what held it.
    const bool timed = orvell::loop_timing::enabled();
    const gint64 began = timed ? g_get_monotonic_time() : 0;
    const double beganCpu = timed ? orvell::loop_timing::threadCpuMs() : 0;
    double slowestMs = 0;
    std::string slowest;

    GVariant* texts = g_variant_get_child_value(params, 0);
    GVariant* wantFlag = g_variant_get_child_value(params, 1);
    bool wantResult = g_variant_get_boolean(wantFlag);
    g_variant_unref(wantFlag);
    gsize count = g_variant_n_children(texts);

    PageState* state = stateOf(page);
    WebKitFrame* frame = mainFrameOf(page);
    JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
    // Getting the context sets up the main frame's window for a document that has none yet, which tells this
    // extension of it: `trusted` speaks of the document the texts would run in.
    if (context && !state->trusted) {
        g_object_unref(context);
        context = nullptr;
        frame = nullptr;
    }
    // Texts carry the document's address as their source, as with the engine's own evaluation, so errors
    // and stack traces in the page read the same.
    gchar* source = frame ? g_strdup(webkit_frame_get_uri(frame)) : nullptr;
    GVariant* result = nullptr;
    for (gsize i = 0; context && i < count; ++i) {
        GVariant* item = g_variant_get_child_value(texts, i);
        gsize length = 0;
        auto* code = static_cast<const char*>(g_variant_get_fixed_array(item, &length, 1));
        // Each text on its own: one that throws leaves the ones after it untouched.
        jsc_context_clear_exception(context);
        const gint64 textBegan = timed ? g_get_monotonic_time() : 0;
        const char* form = nullptr;
        JSCValue* value = evaluateText(state, context, code ? code : "", code ? length : 0, source, form);
        if (timed) {
            double ms = static_cast<double>(g_get_monotonic_time() - textBegan) / 1000.0;
            if (ms > slowestMs) {
                slowestMs = ms;
                slowest = form ? form : describeText(std::string_view(code ? code : "", code ? length : 0));
            }
        }
        if (wantResult && i + 1 == count) result = resultOf(context, value);
        jsc_context_clear_exception(context);
        if (value) g_object_unref(value);
        g_variant_unref(item);
    }
    if (context) g_object_unref(context);
    g_free(source);
    if (frame && count > 0) runReactionsOf(state, frame);
    g_variant_unref(texts);

    if (timed) {
        double ms = static_cast<double>(g_get_monotonic_time() - began) / 1000.0;
        if (ms > orvell::loop_timing::kLimitMs) {
            char what[160];
            std::snprintf(what, sizeof what, "%s: %zu texts, slowest %.1f ms: %s", processName.c_str(),
                          static_cast<std::size_t>(count), slowestMs, slowest.c_str());
            orvell::loop_timing::note("page-texts", what, ms, orvell::loop_timing::threadCpuMs() - beganCpu);
        }
    }

    if (wantResult) {
        if (!result) {
            const char* why = "no page of the server to evaluate in";
            result = g_variant_new("(bbbb@ay)", FALSE, FALSE, FALSE, FALSE,
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, why, strlen(why), 1));
        }
        webkit_user_message_send_reply(message, webkit_user_message_new(pe::kResultMessage, result));
    }
    return TRUE;
}

void onWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) noexcept {
    PageState* state = stateOf(page);
    watchInput(state, frame);
    if (!webkit_frame_is_main_frame(frame)) {
        std::string origin = originOfSubframe(frame);
        auto it = std::find_if(state->frames.begin(), state->frames.end(),
                               [frame](const auto& entry) { return entry.first == frame; });
        if (it == state->frames.end()) {
            g_object_weak_ref(G_OBJECT(frame), frameGone, state);
            state->frames.emplace_back(frame, origin);
        } else {
            it->second = origin;
        }
        reportFrames(state);
        return;
    }
    std::string origin = originOfFrame(frame);
    // A new document: the functions of the old one belong to its global object.
    forgetForms(state);
    forgetSubframes(state);
    state->reportedForeign.clear();
    if (state->mainFrame != frame) {
        forgetFrame(state);
        state->mainFrame = frame;
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&state->mainFrame));
    }
    state->serial += 1;
    state->trusted = orvell::frame_trust::serverDocument(serverOrigin, origin);
    // Again with every document: a view whose program side started listening late still hears it.
    sayReady(page);
    send(page, pe::kDocumentMessage, g_variant_new(pe::kDocumentFormat, state->serial, origin.c_str()));
    if (state->trusted)
        installBridge(state, frame);
    else
        dropOpener(frame);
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
        auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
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
    g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
    sayReady(page);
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
