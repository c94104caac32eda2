#include "platform/soup/soup_update_net.h"

#include <libsoup/soup.h>

#include <cmath>
#include <functional>
#include <utility>

#include "platform/gtk/gobject_ptr.h"

namespace orvell {

namespace {

// One request, from its start until its answer is given; it holds what the transfer needs across its
// asynchronous steps.
struct Request {
    GObjectPtr<SoupSession> session;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GTlsCertificate> pinned;
    std::string trustedHost;
    std::string path;
    GObjectPtr<GCancellable> cancel;
    GObjectPtr<GInputStream> in;
    std::size_t maxBytes = 0;
    std::string body;
    std::function<void(FetchResult)> fetched;
    std::function<void(DownloadResult)> downloaded;
};

std::string describe(const GError* error) { return error && error->message ? error->message : "unknown error"; }

gboolean onAcceptCertificate(SoupMessage* message, GTlsCertificate* peer, GTlsCertificateFlags errors,
                             gpointer data) noexcept {
    auto* r = static_cast<Request*>(data);
    if (!r->pinned || !peer) return FALSE;
    // Only the one local certificate, only for the program's own host, and only its missing authority is
    // overlooked: a wrong name or an expired certificate still fails.
    if ((errors & ~G_TLS_CERTIFICATE_UNKNOWN_CA) != 0) return FALSE;
    GUri* uri = soup_message_get_uri(message);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    if (!host || r->trustedHost != host) return FALSE;
    return g_tls_certificate_is_same(peer, r->pinned.get());
}

Request* begin(const std::string& url, double timeoutSeconds, const std::string& certPath,
               const std::string& trustedHost, GError** error) {
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!message) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "invalid address");
        return nullptr;
    }
    auto* r = new Request;
    r->message = GObjectPtr<SoupMessage>::adopt(message);
    // One session per request: nothing is shared or cached between them; the timeout counts idle I/O.
    r->session = GObjectPtr<SoupSession>::adopt(
        soup_session_new_with_options("timeout", static_cast<guint>(std::ceil(timeoutSeconds)), nullptr));
    r->trustedHost = trustedHost;
    if (!certPath.empty()) {
        r->pinned = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(certPath.c_str(), nullptr));
        if (r->pinned) g_signal_connect(message, "accept-certificate", G_CALLBACK(onAcceptCertificate), r);
    }
    return r;
}

// Consumes `r`, so callers return straight after it. The callbacks that call it are noexcept, and
// an exception let through here would end the process.
void finishFetch(Request* r, FetchResult out) {
    try {
        r->fetched(std::move(out));
    } catch (...) {
    }
    delete r;
}

// The body is read in pieces and only up to the limit: a server that sends more is not read further.
void onFetchRead(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* r = static_cast<Request*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    FetchResult out;
    if (!bytes) {
        out.error = describe(error);
        g_error_free(error);
        return finishFetch(r, std::move(out));
    }
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    bool over = r->body.size() + size > r->maxBytes;
    if (!over) r->body.append(p ? p : "", size);
    g_bytes_unref(bytes);
    if (over) {
        out.tooLarge = true;
        // Dropping the connection: closing the body stream first would read the rest of it.
        soup_session_abort(r->session.get());
        return finishFetch(r, std::move(out));
    }
    if (size == 0) {
        out.body = std::move(r->body);
        return finishFetch(r, std::move(out));
    }
    g_input_stream_read_bytes_async(r->in.get(), 16 * 1024, G_PRIORITY_DEFAULT, nullptr, onFetchRead, r);
}

void onFetchSent(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* r = static_cast<Request*>(data);
    GError* error = nullptr;
    r->in = GObjectPtr<GInputStream>::adopt(soup_session_send_finish(SOUP_SESSION(source), result, &error));
    if (!r->in) {
        FetchResult out;
        out.error = describe(error);
        if (error) g_error_free(error);
        return finishFetch(r, std::move(out));
    }
    g_input_stream_read_bytes_async(r->in.get(), 16 * 1024, G_PRIORITY_DEFAULT, nullptr, onFetchRead, r);
}

void finishDownload(Request* r, DownloadResult out) {
    try {
        r->downloaded(std::move(out));
    } catch (...) {
    }
    delete r;
}

// Last step of a download. The splice reports a negative count on failure, and zero is a success:
// an empty body still makes a file.
void onSpliced(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* r = static_cast<Request*>(data);
    GError* error = nullptr;
    gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
    DownloadResult out;
    if (n < 0) out.error = describe(error);
    else out.haveFile = true;
    if (error) g_error_free(error);
    finishDownload(r, std::move(out));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* r = static_cast<Request*>(data);
    GError* error = nullptr;
    GInputStream* in = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!in) {
        DownloadResult out;
        out.error = describe(error);
        if (error) g_error_free(error);
        return finishDownload(r, std::move(out));
    }
    // The body goes into a new private file; an existing one (not ours) is never written through.
    GFile* file = g_file_new_for_path(r->path.c_str());
    GFileOutputStream* out = g_file_create(file, G_FILE_CREATE_PRIVATE, nullptr, &error);
    g_object_unref(file);
    if (!out) {
        g_object_unref(in);
        DownloadResult failed;
        failed.error = describe(error);
        g_error_free(error);
        return finishDownload(r, std::move(failed));
    }
    g_output_stream_splice_async(
        G_OUTPUT_STREAM(out), in,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, r->cancel.get(), onSpliced, r);
    g_object_unref(out);
    g_object_unref(in);
}

}  // namespace

namespace {
// Runs `work` on `context`'s thread, once.
void invokeOn(GMainContext* context, std::function<void()> work) {
    // GLib runs the closure at once if the calling thread owns the context and otherwise queues
    // it, which wakes that loop. The heap copy of `work` is freed by the destroy notifier after
    // the run.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        +[](gpointer data) noexcept -> gboolean {
            auto* w = static_cast<std::function<void()>*>(data);
            try {
                (*w)();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        +[](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// loop_ is built from context_, so the header must keep declaring context_ first. The thread
// starts last, when the members it reads are set.
SoupUpdateNet::SoupUpdateNet(std::string trustCertPath, std::string trustedHost)
    : trustCertPath_(std::move(trustCertPath)),
      trustedHost_(std::move(trustedHost)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    // Every secure connection reads the system's certificate store (tens of milliseconds) and a download
    // decrypts megabytes: none of that may hold the main loop mid-show. The requests live on a thread of
    // their own, with its own main loop.
    thread_ = g_thread_new("update-net", +[](gpointer data) noexcept -> gpointer {
        auto* self = static_cast<SoupUpdateNet*>(data);
        // Asynchronous GIO and libsoup calls report to the thread's default context; without this
        // push their callbacks would land on the main loop.
        g_main_context_push_thread_default(self->context_);
        g_main_loop_run(self->loop_);
        g_main_context_pop_thread_default(self->context_);
        return nullptr;
    }, this);
}

SoupUpdateNet::~SoupUpdateNet() {
    if (downloading_) g_cancellable_cancel(downloading_.get());
    GMainLoop* loop = loop_;
    invokeOn(context_, [loop] { g_main_loop_quit(loop); });
    g_thread_join(thread_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void SoupUpdateNet::fetch(const std::string& url, double timeoutSeconds, std::size_t maxBytes,
                          std::function<void(FetchResult)> done) {
    invokeOn(context_, [url, timeoutSeconds, maxBytes, cert = trustCertPath_, host = trustedHost_,
                        done = std::move(done)] {
        GError* error = nullptr;
        Request* r = begin(url, timeoutSeconds, cert, host, &error);
        if (!r) {
            FetchResult out;
            out.error = describe(error);
            g_error_free(error);
            done(std::move(out));
            return;
        }
        r->fetched = done;
        r->maxBytes = maxBytes;
        soup_session_send_async(r->session.get(), r->message.get(), G_PRIORITY_DEFAULT, nullptr, onFetchSent, r);
    });
}

void SoupUpdateNet::download(const std::string& url, const std::string& path, double timeoutSeconds,
                             std::function<void(DownloadResult)> done) {
    downloading_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // The transfer's own reference, held by the work until it is handed to the request (or dropped with a
    // work that never runs).
    GObjectPtr<GCancellable> cancel = downloading_;
    invokeOn(context_, [url, path, timeoutSeconds, cancel, cert = trustCertPath_, host = trustedHost_,
                        done = std::move(done)] {
        GError* error = nullptr;
        Request* r = begin(url, timeoutSeconds, cert, host, &error);
        if (!r) {
            DownloadResult out;
            out.error = describe(error);
            g_error_free(error);
            done(std::move(out));
            return;
        }
        r->downloaded = done;
        r->path = path;
        r->cancel = cancel;
        soup_session_send_async(r->session.get(), r->message.get(), G_PRIORITY_DEFAULT, r->cancel.get(), onSent, r);
    });
}

void SoupUpdateNet::cancelDownload() {
    // Cancellables may be cancelled from any thread; the transfer ends on its own.
    if (downloading_) g_cancellable_cancel(downloading_.get());
}

}  // namespace orvell
