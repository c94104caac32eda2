#include "platform/gtk/page_extension/page_texts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/known_calls.h"
#include "bridge/loop_timing.h"
#include "platform/gtk/page_extension/page_state.h"
#include "platform/gtk/page_extension/protocol.h"

namespace orvell::page_extension {

namespace pe = ::orvell::page_extension;

namespace {

// Texts evaluated through the engine's script interface leave the promise reactions they start waiting
// for the page's next task, which may be long in coming. The engine runs waiting reactions whenever it
// leaves a script call of its own, such as an event listener: one such call, made in the private world on
// an object no page can reach, lets them run when the message is done. The target, its listener and the
// event are made once per document; an event may be dispatched again once its dispatch is over.
constexpr const char* kRunReactions =
    "(() => { const t = new EventTarget(), e = new Event('x'); t.addEventListener('x', () => {}); "
    "return () => t.dispatchEvent(e); })()";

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
    if (state->ownContext.get() != own) {
        state->runReactions.reset();
        state->ownContext = GObjectPtr<JSCContext>::ref(own);
    }
    if (!state->runReactions) {
        auto made = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(own, kRunReactions, -1));
        if (made && jsc_value_is_function(made.get())) state->runReactions = std::move(made);
    }
    if (state->runReactions) {
        if (JSCValue* v = jsc_value_function_call(state->runReactions.get(), G_TYPE_NONE)) g_object_unref(v);
    }
    jsc_context_clear_exception(own);
    g_object_unref(own);
}

// The function standing in for texts of a known form (of one byte array length) in this context; made on
// first use.
JSCValue* formFunction(PageState* state, JSCContext* context, const orvell::KnownCall& call, const char* source) {
    // A new context, or the same document under a new address (history.pushState, a fragment): made anew,
    // so stack traces read the address a text would carry.
    if (state->formsContext.get() != context || state->formsSource != (source ? source : "")) {
        releaseFormFunctions(state);
        state->forms.resize(orvell::knownCallForms().size() * (orvell::kKnownCallMaxBytes + 1));
        state->formsContext = GObjectPtr<JSCContext>::ref(context);
        state->formsSource = source ? source : "";
    }
    GObjectPtr<JSCValue>& f = state->forms[call.form * (orvell::kKnownCallMaxBytes + 1) + call.arrayLength];
    if (!f) {
        std::string text = orvell::knownCallFunction(call.form, call.arrayLength);
        jsc_context_clear_exception(context);
        auto made = GObjectPtr<JSCValue>::adopt(
            jsc_context_evaluate_with_source_uri(context, text.c_str(), -1, source, 1));
        if (made && jsc_value_is_function(made.get()) && !jsc_context_get_exception(context)) f = std::move(made);
        jsc_context_clear_exception(context);
    }
    return f.get();
}

// One text: through its form's function when it has one (its name then goes to `form`), else evaluated as
// text.
JSCValue* evaluateText(PageState* state, JSCContext* context, const char* code, gsize length, const char* source,
                       const char*& form) {
    form = nullptr;
    if (auto call = orvell::matchKnownCall(std::string_view(code, length))) {
        if (JSCValue* f = formFunction(state, context, *call, source)) {
            form = orvell::knownCallForms()[call->form].name;
            // Held through the call: the page's code runs inside it, and may start a new document.
            auto held = GObjectPtr<JSCValue>::ref(f);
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
            JSCValue* value = jsc_value_function_callv(held.get(), static_cast<guint>(args.size()), args.data());
            for (JSCValue* v : args) g_object_unref(v);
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

}  // namespace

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

}  // namespace orvell::page_extension
