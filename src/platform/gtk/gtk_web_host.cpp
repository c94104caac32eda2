#include "platform/gtk/gtk_web_host.h"

#include <cmath>

namespace orvell {

namespace {
struct Pending {
    ScriptCompletion done;
};

// One completion for both kinds of call; `Finish` is the engine's matching finish function.
template <JSCValue* (*Finish)(WebKitWebView*, GAsyncResult*, GError**)>
void finishScript(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    JSCValue* value = Finish(WEBKIT_WEB_VIEW(source), result, &error);
    try {
        ScriptResult r = scriptResultFrom(value, error);
        if (pending->done) pending->done(r);
    } catch (...) {
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    delete pending;
}
}  // namespace

ScriptResult scriptResultFrom(JSCValue* value, GError* error) {
    ScriptResult r;
    if (error || !value) {
        r.ok = false;
        r.text = error ? error->message : "no result";
        return r;
    }
    r.ok = true;
    if (jsc_value_is_boolean(value)) {
        r.isBool = true;
        r.boolValue = jsc_value_to_boolean(value);
    }
    r.isString = jsc_value_is_string(value);
    gchar* text = jsc_value_to_string(value);
    if (text) {
        r.text = text;
        g_free(text);
    }
    if (JSCContext* ctx = jsc_value_get_context(value)) jsc_context_clear_exception(ctx);
    return r;
}

GtkWebHost::GtkWebHost(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

GtkWebHost::~GtkWebHost() {
    if (timeout_) g_source_remove(timeout_);
    g_object_unref(view_);
}

void GtkWebHost::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkWebHost::evaluate(const std::string& script, ScriptCompletion done) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, finishScript<webkit_web_view_evaluate_javascript_finish>,
                                        new Pending{std::move(done)});
}

void GtkWebHost::callAsync(const std::string& body, ScriptCompletion done) {
    webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr,
                                                   finishScript<webkit_web_view_call_async_javascript_function_finish>,
                                                   new Pending{std::move(done)});
}

void GtkWebHost::loadRequest(const std::string& url, double timeoutSeconds) {
    // The engine has no per-request timeout: a timer stands in and ends at commit or failure.
    if (timeout_) g_source_remove(timeout_);
    timeout_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::ceil(timeoutSeconds * 1000)),
                                  &GtkWebHost::timeoutFired, this, nullptr);
    webkit_web_view_load_uri(view_, url.c_str());
}

gboolean GtkWebHost::timeoutFired(gpointer data) noexcept {
    auto* self = static_cast<GtkWebHost*>(data);
    self->timeout_ = 0;
    try {
        if (self->onLoadTimeout) self->onLoadTimeout();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void GtkWebHost::loadSettled() {
    if (timeout_) {
        g_source_remove(timeout_);
        timeout_ = 0;
    }
}

void GtkWebHost::loadHtml(const std::string& html, const std::string& baseUrl) {
    webkit_web_view_load_alternate_html(view_, html.c_str(), baseUrl.c_str(), baseUrl.c_str());
}

void GtkWebHost::reload() { webkit_web_view_reload(view_); }

std::string GtkWebHost::currentUri() const {
    const gchar* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

double GtkWebHost::pageZoom() const { return webkit_web_view_get_zoom_level(view_); }

void GtkWebHost::setPageZoom(double factor) { webkit_web_view_set_zoom_level(view_, factor); }

}  // namespace orvell
