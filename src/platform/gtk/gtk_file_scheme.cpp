#include "platform/gtk/gtk_file_scheme.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "files/file_address.h"
#include "files/open_keys.h"
#include "platform/gtk/page_extension/protocol.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_web_host.h"
#include "platform/gtk/range_stream.h"

namespace orvell {

namespace {

struct SchemeData {
    std::weak_ptr<AppDelegate> owner;
};

// A question for a descriptor, and the file opened for it on a worker thread.
struct DescriptorAsk {
    GObjectPtr<WebKitUserMessage> message;  // held until it is answered, back on the main thread
    OpenedFile file;
    // Stays -1 unless every check in the worker passed, so it doubles as the failure mark.
    int fd = -1;

    ~DescriptorAsk() {
        if (fd >= 0) ::close(fd);
    }
};

// Sends a reply in every case: with `fd` -1, or when duplicating it fails, the boolean is FALSE
// and no list is attached.
void replyDescriptor(WebKitUserMessage* message, int fd) {
    namespace pe = page_extension;
    GUnixFDList* list = nullptr;
    if (fd >= 0) {
        list = g_unix_fd_list_new();
        // The list keeps a duplicate; the caller still closes `fd`.
        if (g_unix_fd_list_append(list, fd, nullptr) < 0) g_clear_object(&list);
    }
    GVariant* params = g_variant_new(pe::kDescriptorReplyFormat, list ? TRUE : FALSE);
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new_with_fd_list(pe::kDescriptorMessage, params, list));
    if (list) g_object_unref(list);
}

void openDescriptorInThread(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
    auto* a = static_cast<DescriptorAsk*>(data);
    int fd = openBound(a->file);
    struct stat st {};
    // As for the scheme: regular files only. The page process reads with pread, so the descriptor's
    // blocking flag does not matter to it; it is cleared all the same.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, 0) == 0) {
        a->fd = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    g_task_return_boolean(task, TRUE);
}

void descriptorOpened(GObject*, GAsyncResult* result, gpointer) noexcept {
    auto* a = static_cast<DescriptorAsk*>(g_task_get_task_data(G_TASK(result)));
    replyDescriptor(a->message.get(), a->fd);
}

// What the worker found: an open file and how to answer, or nothing (404).
struct Opening {
    GObjectPtr<WebKitURISchemeRequest> request;  // held until it is answered, back on the main thread
    OpenedFile file;
    // No value means no Range header came, which is kept apart from an empty one.
    std::optional<std::string> range;
    std::string origin;
    int fd = -1;
    RangePlan plan;
    // Remains false for an unknown key, a failed open and anything but a regular file, so a page
    // sees the same 404 for all three.
    bool found = false;

    ~Opening() {
        if (fd >= 0) ::close(fd);
    }
};

// The engine forwards every piece of an answer to the page process as it reads it. A request's stream asks
// the page process, through the view that made the request, to confirm that it has taken what was sent: an
// empty message to the page extension, whose reply leaves the page process only after every piece sent
// before it was delivered there (one connection, handled in order on its main thread). Without the
// extension (the message comes back unhandled) the same is asked with an empty script in a world of the
// program's own, which the page's scripts cannot see.
constexpr const char* kPaceWorld = "orvell-pace";

struct Confirming {
    std::function<void(bool)> taken;
    std::shared_ptr<bool> noExtension;  // shared by the confirmations of one request
};

void confirmedByScript(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Confirming> c(static_cast<Confirming*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    bool ok = error == nullptr;
    if (error) g_error_free(error);
    c->taken(ok);
}

void confirmByScript(WebKitWebView* view, std::unique_ptr<Confirming> c) {
    webkit_web_view_evaluate_javascript(view, "0", -1, kPaceWorld, nullptr, nullptr, confirmedByScript, c.release());
}

void confirmed(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Confirming> c(static_cast<Confirming*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (reply) g_object_unref(reply);
    bool unhandled = error && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    if (error) g_error_free(error);
    if (unhandled) {
        *c->noExtension = true;
        confirmByScript(WEBKIT_WEB_VIEW(source), std::move(c));
        return;
    }
    c->taken(reply != nullptr);
}

RangeConfirm confirmThrough(WebKitWebView* view) {
    std::shared_ptr<GWeakRef> ref(new GWeakRef, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
    g_weak_ref_init(ref.get(), view);
    auto noExtension = std::make_shared<bool>(false);
    return [ref, noExtension](std::function<void(bool)> taken) {
        auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(ref.get()));
        if (!v) {
            taken(false);  // the view is gone, and its request with it
            return;
        }
        auto c = std::make_unique<Confirming>(Confirming{std::move(taken), noExtension});
        if (*noExtension) {
            confirmByScript(v, std::move(c));
        } else {
            GVariant* params = g_variant_new("(@aayb)", g_variant_new_array(G_VARIANT_TYPE("ay"), nullptr, 0), TRUE);
            webkit_web_view_send_message_to_page(v, webkit_user_message_new(page_extension::kTextsMessage, params),
                                                 nullptr, confirmed, c.release());
        }
        g_object_unref(v);
    };
}

// A request for several ranges is answered with the first of them alone, as a single part: the answer then
// says in its Content-Range what it holds, and no range list can make it larger than one range.
std::string firstRangeOnly(std::string header) {
    auto comma = header.find(',');
    if (comma != std::string::npos) header.resize(comma);
    return header;
}

// The caller owns the result and passes it on to the response, which takes it over. Scripts of
// another origin can read Content-Range only because it is exposed here.
SoupMessageHeaders* corsHeaders(const std::string& origin) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(h, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    soup_message_headers_append(h, "Vary", "Origin");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    return h;
}

// Takes over `headers`, but not `request`, which stays with the caller.
void finishEmpty(WebKitURISchemeRequest* request, int status, const char* reason, SoupMessageHeaders* headers) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

// On a GLib worker thread: open and size the file, plan the answer.
void openInThread(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
    auto* o = static_cast<Opening*>(data);
    int fd = openBound(o->file);
    struct stat st {};
    // Only regular files: a pipe or device behind a key has no size and could stall a reader.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        o->fd = fd;
        o->found = true;
        std::optional<std::string_view> range;
        if (o->range) range = *o->range;
        o->plan = planRange(range, static_cast<std::uint64_t>(st.st_size));
    } else if (fd >= 0) {
        ::close(fd);
    }
    g_task_return_boolean(task, TRUE);
}

// Back on the main thread: answer the engine.
void opened(GObject*, GAsyncResult* result, gpointer) noexcept {
    GTask* task = G_TASK(result);
    auto* o = static_cast<Opening*>(g_task_get_task_data(task));
    WebKitURISchemeRequest* request = o->request.get();
    SoupMessageHeaders* headers = corsHeaders(o->origin);
    if (!o->found) {
        finishEmpty(request, 404, "Not Found", headers);
        return;
    }
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    if (o->plan.status == 416) {
        soup_message_headers_append(headers, "Content-Range", o->plan.contentRange.c_str());
        finishEmpty(request, 416, "Range Not Satisfiable", headers);
        return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GInputStream* stream = newRangeStream(o->fd, o->plan.offset, o->plan.length,
                                          view ? confirmThrough(view) : RangeConfirm{});
    o->fd = -1;
    std::string length = std::to_string(o->plan.length);
    soup_message_headers_append(headers, "Content-Length", length.c_str());
    if (o->plan.status == 206) soup_message_headers_append(headers, "Content-Range", o->plan.contentRange.c_str());
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(o->plan.length));
    if (o->plan.status == 206) webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    std::string type = contentTypeFor(o->file.path);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Fails the load as such instead of answering with an HTTP status, so the page gets no headers or
// body.
void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* scheme = static_cast<SchemeData*>(data);
    auto owner = scheme->owner.lock();
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const gchar* viewUri = view ? webkit_web_view_get_uri(view) : nullptr;
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    try {
        // The same rule as for bridge messages: only a web view that shows a page of the own server.
        if (!owner || !viewUri || !uri || !owner->fileSenderAllowed(viewUri)) {
            refuse(request);
            return;
        }
        std::string origin = owner->fileOrigin();
        const gchar* method = webkit_uri_scheme_request_get_http_method(request);
        SoupMessageHeaders* requestHeaders = webkit_uri_scheme_request_get_http_headers(request);
        if (method && g_strcmp0(method, "OPTIONS") == 0) {
            SoupMessageHeaders* h = corsHeaders(origin);
            soup_message_headers_append(h, "Access-Control-Allow-Methods", "GET, HEAD");
            soup_message_headers_append(h, "Access-Control-Allow-Headers", "Range");
            finishEmpty(request, 204, "No Content", h);
            return;
        }
        auto* o = new Opening;
        o->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
        o->origin = origin;
        if (requestHeaders) {
            if (const char* range = soup_message_headers_get_one(requestHeaders, "Range"))
                o->range = firstRangeOnly(range);
        }
        if (auto file = owner->fileForAddress(uri, viewUri)) o->file = *file;
        GTask* task = g_task_new(nullptr, nullptr, opened, nullptr);
        g_task_set_task_data(task, o, [](gpointer p) noexcept { delete static_cast<Opening*>(p); });
        if (o->file.path.empty())
            g_task_return_boolean(task, TRUE);  // unknown key: 404 without touching the disk
        else
            g_task_run_in_thread(task, openInThread);
        g_object_unref(task);
    } catch (...) {
        refuse(request);
    }
}

}  // namespace

void FileDescriptors::answer(WebKitUserMessage* message, bool showsServerPage) const {
    GVariant* params = webkit_user_message_get_parameters(message);
    const gchar* key = nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(page_extension::kDescriptorFormat)))
        g_variant_get(params, "(&s)", &key);
    std::optional<OpenedFile> path;
    try {
        if (auto owner = owner_.lock(); owner && key)
            path = descriptorFileFor(owner->openKeys, key, showsServerPage);
    } catch (...) {
    }
    if (!path) {
        replyDescriptor(message, -1);
        return;
    }
    auto* a = new DescriptorAsk;
    a->message = GObjectPtr<WebKitUserMessage>::ref(message);
    a->file = *path;
    GTask* task = g_task_new(nullptr, nullptr, descriptorOpened, nullptr);
    g_task_set_task_data(task, a, [](gpointer p) noexcept { delete static_cast<DescriptorAsk*>(p); });
    g_task_run_in_thread(task, openDescriptorInThread);
    g_object_unref(task);
}

void registerFileScheme(WebKitWebContext* context, std::weak_ptr<AppDelegate> owner) {
    static bool done = false;
    if (done) return;
    done = true;
    webkit_web_context_register_uri_scheme(
        context, kFileScheme, onRequest, new SchemeData{std::move(owner)},
        [](gpointer p) noexcept { delete static_cast<SchemeData*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);
}

}  // namespace orvell
