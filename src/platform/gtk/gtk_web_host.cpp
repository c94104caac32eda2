/*
 * Carries scripts into the page of a WebKitWebView and the page's messages back out. Texts given
 * to evaluate pass through channel_, which uses this object as its transport: evaluatePlain,
 * sendBatch and scheduleFlush. Signals of the view end in static handlers that update channel_ and
 * trust_; what trust_ has learnt then decides whether the channel's gate is open and whether a
 * post reaches onPost. The handlers and timers hold the host as a plain pointer, so the destructor
 * has to take them away. They are called from C and are noexcept, so exceptions of the owner's
 * functions end inside them.
 */
#include "platform/gtk/gtk_web_host.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "platform/bundle.h"
#include "platform/gtk/page_extension/protocol.h"

namespace orvell {

namespace {
// Carries a completion through the engine's gpointer argument: made with new at the call, deleted
// by the finish function that receives it. It has no pointer to the host, so the finish functions
// never touch one.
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
        // Copies what it needs out of value and error, which are released only after the
        // completion has run.
        ScriptResult r = scriptResultFrom(value, error);
        if (pending->done) pending->done(r);
    } catch (...) {
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    delete pending;
}

namespace pe = page_extension;

// Gathered texts go in the turn after they were made, before the main loop's ordinary work of that turn.
constexpr int kFlushPriority = G_PRIORITY_DEFAULT - 10;

// Reads the extension's reply to a batch: four flags, then the text as bytes. A missing reply, or
// one of another shape, becomes a failed result, so the completion is called either way.
void finishBatch(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    ScriptResult r;
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pe::kResultFormat))) {
        gboolean ok = FALSE, isBool = FALSE, boolValue = FALSE, isString = FALSE;
        GVariant* text = nullptr;
        // "@ay" hands out a new reference to the byte array, hence the unref below; params itself
        // is borrowed from reply and lives as long as it does.
        g_variant_get(params, "(bbbb@ay)", &ok, &isBool, &boolValue, &isString, &text);
        gsize length = 0;
        auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(text, &length, 1));
        r.ok = ok;
        r.isBool = isBool;
        r.boolValue = boolValue;
        r.isString = isString;
        try {
            // The length goes with the pointer because the bytes need no terminating zero. An
            // empty array may come as a null pointer, which turns into "" with length 0.
            r.text.assign(bytes ? bytes : "", length);
        } catch (...) {
        }
        g_variant_unref(text);
    } else {
        r.ok = false;
        r.text = error ? error->message : "no result";
    }
    try {
        if (pending->done) pending->done(r);
    } catch (...) {
    }
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    delete pending;
}

}  // namespace

std::string pageExtensionFolder() { return bundleFolder() + "/" + pe::kFolder; }

bool usePageExtension(WebKitWebContext* context, const std::string& folder, const std::string& serverOrigin) {
    std::string file = folder + "/" + pe::kFile;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a folder of that name
    // does not.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        static bool said = false;
        if (!said) {
            said = true;
            std::fprintf(stderr,
                         "Orvell: the page extension is missing: without it the frames of a page cannot be told "
                         "apart, so no page message is taken; page callbacks go through the web engine's own "
                         "evaluation, and media elements cannot play streaming addresses of opened files\n");
            std::fflush(stderr);
        }
        return false;
    }
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // g_variant_new returns a floating value, which the context takes over; there is nothing to
    // release here.
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                  g_variant_new(pe::kInitFormat, serverOrigin.c_str()));
    return true;
}

// Leaves both arguments to the caller to free. Every value also gets its text form: true gives
// isBool, boolValue and the text "true", while the number 3 gives the text "3" with isBool and
// isString both false.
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
    // Turning an object into text can run the page's own toString, which may throw; the exception
    // is cleared so that it does not stay pending in the page's context.
    if (JSCContext* ctx = jsc_value_get_context(value)) jsc_context_clear_exception(ctx);
    return r;
}

GtkWebHost::GtkWebHost(WebKitWebView* view, const HostSetting& server)
    : view_(GObjectPtr<WebKitWebView>::ref(view)), channel_(*this), trust_(server) {
    // Set in the body because channel_ is constructed before trust_. The gate asks trust_ whenever
    // it is called, so it follows the page now shown.
    channel_.setGate([this] { return trust_.showsServerPage(); });
    // Each view listens for its own page's extension: views made later (panels, stage windows) move to it
    // on their own.
    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(&GtkWebHost::onUserMessage), this);
    g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(&GtkWebHost::onProcessTerminated), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&GtkWebHost::onLoadChanged), this);
}

GtkWebHost::~GtkWebHost() {
    if (timeout_) g_source_remove(timeout_);
    if (flush_) {
        // Texts of this turn still go, as they would have gone at once without gathering: a closing window's
        // last call ("window.close()") is made just before its host goes away.
        g_source_remove(flush_);
        flush_ = 0;
        try {
            channel_.flush();
        } catch (...) {
        }
    }
    // Other holders may keep the view alive after this host. Matching on `this` removes the
    // handlers connected in the constructor, and comes after the last flush, while view_ is still
    // held.
    g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void GtkWebHost::evaluate(std::string script) { channel_.evaluate(std::move(script)); }

void GtkWebHost::evaluate(const std::string& script, ScriptCompletion done) {
    channel_.evaluate(script, std::move(done));
}

// The engine's own evaluation. Without a completion no callback is passed, so no Pending is made
// and the result is dropped.
void GtkWebHost::evaluatePlain(const std::string& text, ScriptCompletion done) {
    if (!done) {
        webkit_web_view_evaluate_javascript(view_.get(), text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(view_.get(), text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, finishScript<webkit_web_view_evaluate_javascript_finish>,
                                        new Pending{std::move(done)});
}

void GtkWebHost::sendBatch(std::vector<std::string> texts, ScriptCompletion done) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (auto& t : texts) {
        // The text's own bytes, handed over without a copy (a chunk of a file is a megabyte or more).
        auto* held = new std::string(std::move(t));
        // The variant points into the held string and deletes it when its last reference goes.
        // TRUE declares the data to be in normal form, which holds for any array of bytes, so it
        // is not checked again.
        g_variant_builder_add_value(&builder, g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(),
                                                                      TRUE, +[](gpointer p) noexcept {
                                                                          delete static_cast<std::string*>(p);
                                                                      },
                                                                      held));
    }
    // The flag tells the extension whether an answer is wanted and must agree with the branch
    // below, which passes finishBatch only then. It is read here, before `done` is moved away.
    GVariant* params = g_variant_new("(@aayb)", g_variant_builder_end(&builder), done ? TRUE : FALSE);
    WebKitUserMessage* message = webkit_user_message_new(pe::kTextsMessage, params);
    if (done) {
        webkit_web_view_send_message_to_page(view_.get(), message, nullptr, finishBatch, new Pending{std::move(done)});
    } else {
        webkit_web_view_send_message_to_page(view_.get(), message, nullptr, nullptr, nullptr);
    }
}

void GtkWebHost::scheduleFlush() {
    // One source serves all texts of a turn: later calls find flush_ set and add nothing. Although
    // added as an idle source, it runs at -10, ahead of ordinary sources at 0; a smaller number is
    // more urgent.
    if (!flush_) flush_ = g_idle_add_full(kFlushPriority, &GtkWebHost::flushNow, this, nullptr);
}

gboolean GtkWebHost::flushNow(gpointer data) noexcept {
    auto* self = static_cast<GtkWebHost*>(data);
    // Cleared first, so that a text scheduled during the flush gets a source of its own, and the
    // destructor does not remove one that has already ended.
    self->flush_ = 0;
    try {
        self->channel_.flush();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

// Sorts the page extension's messages by name. TRUE means the message was dealt with, which
// includes a known one dropped for having the wrong shape; FALSE leaves an unknown name to other
// handlers.
gboolean GtkWebHost::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
    auto* self = static_cast<GtkWebHost*>(data);
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // g_variant_get needs a format that fits the value, so the type is tested before unpacking.
    // The strings it yields with "&s" are borrowed from the message and must not be freed.
    auto params_are = [params](const char* format) {
        return params && g_variant_is_of_type(params, G_VARIANT_TYPE(format));
    };
    try {
        if (g_strcmp0(name, pe::kReadyMessage) == 0) {
            self->channel_.extensionUp();
            self->trust_.extensionUp();
        } else if (g_strcmp0(name, pe::kPostMessage) == 0) {
            if (!params_are(pe::kPostFormat)) return TRUE;
            guint64 serial = 0;
            const gchar* handler = nullptr;
            const gchar* json = nullptr;
            g_variant_get(params, "(t&s&s)", &serial, &handler, &json);
            // trust_ judges the post by its serial; one that does not count is dropped without an
            // answer.
            if (self->trust_.postCounts(serial) && self->onPost) self->onPost(handler, json);
        } else if (g_strcmp0(name, pe::kDocumentMessage) == 0) {
            if (!params_are(pe::kDocumentFormat)) return TRUE;
            guint64 serial = 0;
            const gchar* origin = nullptr;
            g_variant_get(params, "(t&s)", &serial, &origin);
            // Must come before documentChanged, which reads the new state from trust_.
            self->trust_.documentReported(serial, origin);
            self->documentChanged();
        } else if (g_strcmp0(name, pe::kDescriptorMessage) == 0) {
            // A media source of this view's page process: the view must show a page of the server now,
            // with no frame of another origin.
            if (self->answerDescriptors) {
                self->answerDescriptors(message, self->trust_.allFramesOfServer());
            } else {
                // With nobody to answer, a reply of FALSE still goes back, so the page process is
                // not left waiting.
                webkit_user_message_send_reply(
                    message, webkit_user_message_new(pe::kDescriptorMessage, g_variant_new(pe::kDescriptorReplyFormat, FALSE)));
            }
        } else if (g_strcmp0(name, pe::kInputMessage) == 0) {
            if (!params_are(pe::kInputFormat)) return TRUE;
            guint64 serial = 0;
            gboolean inServer = FALSE;
            g_variant_get(params, "(tb)", &serial, &inServer);
            self->trust_.inputReported(serial, inServer);
        } else if (g_strcmp0(name, pe::kFramesMessage) == 0) {
            if (!params_are(pe::kFramesFormat)) return TRUE;
            const gchar* foreign = nullptr;
            g_variant_get(params, "(&s)", &foreign);
            self->trust_.framesReported(foreign);
        } else {
            return FALSE;
        }
    } catch (...) {
    }
    return TRUE;
}

// The extension ran inside the page process and ended with it. Both members must hear of it; the
// extension of a later process announces itself with its own ready message.
void GtkWebHost::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
    auto* self = static_cast<GtkWebHost*>(data);
    self->channel_.extensionGone();
    self->trust_.extensionGone();
}

void GtkWebHost::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    // Earlier load events still concern a document that has not replaced the current one; from the
    // commit on, the view's address is that of the new document.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkWebHost*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    try {
        self->trust_.committed(uri ? uri : "");
        // With the extension its report of the document decides (and tells the owner); without it the
        // committed address does.
        if (!self->channel_.usingExtension()) self->documentChanged();
    } catch (...) {
    }
}

// Call it after trust_ has been updated. The owner is told of each document, even when the answer
// is the same as before.
void GtkWebHost::documentChanged() {
    if (onDocument) onDocument(trust_.showsServerPage());
}

// The text is the body of an async function, so it may use return and await, and the result
// arrives once its promise settles. An empty `done` is allowed: finishScript tests it.
void GtkWebHost::callAsync(const std::string& body, ScriptCompletion done) {
    webkit_web_view_call_async_javascript_function(view_.get(), body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr,
                                                   finishScript<webkit_web_view_call_async_javascript_function_finish>,
                                                   new Pending{std::move(done)});
}

void GtkWebHost::loadRequest(const std::string& url, double timeoutSeconds) {
    // The engine has no per-request timeout: a timer stands in and ends at commit or failure.
    if (timeout_) g_source_remove(timeout_);
    // Rounded up to whole milliseconds: 2.5 s gives 2500, and 0.0004 s gives 1 instead of 0. A
    // second request has already replaced the earlier timer, so only the latest load is timed.
    timeout_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::ceil(timeoutSeconds * 1000)),
                                  &GtkWebHost::timeoutFired, this, nullptr);
    webkit_web_view_load_uri(view_.get(), url.c_str());
}

gboolean GtkWebHost::timeoutFired(gpointer data) noexcept {
    auto* self = static_cast<GtkWebHost*>(data);
    // The source ends by itself on return, so its id is forgotten first. The owner's function may
    // then start another load, whose new timer id stays in place.
    self->timeout_ = 0;
    try {
        if (self->onLoadTimeout) self->onLoadTimeout();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

// The owner has to call this, as onLoadChanged does not stop the timer. Calling it with no timer
// running does nothing.
void GtkWebHost::loadSettled() {
    if (timeout_) {
        g_source_remove(timeout_);
        timeout_ = 0;
    }
}

void GtkWebHost::loadHtml(const std::string& html, const std::string& baseUrl) {
    // The address is given twice: once as the one the view reports, which currentUri and
    // onLoadChanged read, and once as the base for relative links in the HTML.
    webkit_web_view_load_alternate_html(view_.get(), html.c_str(), baseUrl.c_str(), baseUrl.c_str());
}

void GtkWebHost::reload() { webkit_web_view_reload(view_.get()); }

std::string GtkWebHost::currentUri() const {
    const gchar* uri = webkit_web_view_get_uri(view_.get());
    // The engine gives null while nothing has been loaded; callers get an empty string.
    return uri ? uri : "";
}

double GtkWebHost::pageZoom() const { return webkit_web_view_get_zoom_level(view_.get()); }

// A factor, not a percentage: 1.0 is normal size and 1.5 is half as large again.
void GtkWebHost::setPageZoom(double factor) { webkit_web_view_set_zoom_level(view_.get(), factor); }

}  // namespace orvell
