// The element behind `<video>` and `<audio>` on a streaming address (`<img>` and `fetch()` go through the
// program's scheme handler instead). The engine's player gives
// the address, unchanged, to GStreamer, which makes the element registered for its scheme: this one. It
// is a random-access source of known size, so demuxers pull just what they need (an MP4's index at its
// end, one seek's worth of a WAV), and it reads with pread on GStreamer's streaming threads: nothing
// passes through the page's main loop per read and nothing is copied to disk.
//
// The descriptor comes from the program, which answers only for open keys and only through a view that
// shows a page of the server. Asking needs the page's main thread (it sends the engine message and
// receives the reply), and the element's start is often called on that very thread, by the player
// changing its pipeline's state. So a source never waits on the main thread: there it only sends the
// question; the wait for the answer happens where data or the size is first needed on a streaming
// thread, and a flush (seek, stop) ends it at once.
#include "platform/gtk/page_extension/file_source.h"

#include <gio/gunixfdlist.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "files/descriptor_cache.h"
#include "files/file_address.h"
#include "platform/gtk/page_extension/protocol.h"

namespace {

namespace pe = orvell::page_extension;

GST_DEBUG_CATEGORY_STATIC(orvellFileSrcDebug);
#define GST_CAT_DEFAULT orvellFileSrcDebug

GThread* mainThread = nullptr;
pe::DescriptorPage pickPage = nullptr;

bool onMainThread() { return g_thread_self() == mainThread; }

orvell::DescriptorCache& descriptors() {
    static orvell::DescriptorCache cache([](int fd) { ::close(fd); });
    return cache;
}

// How long a streaming thread waits for the program's answer before the source gives up.
constexpr auto kAnswerWait = std::chrono::seconds(20);

// One question to the program, shared by the source that asked and the reply on the main thread.
struct Ask {
    std::string key;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool abandoned = false;  // the source stopped first: the answer is closed on arrival
    int fd = -1;
    std::uintptr_t page = 0;
};

void answer(const std::shared_ptr<Ask>& ask, int fd, std::uintptr_t page) {
    std::lock_guard lock(ask->mutex);
    if (ask->abandoned) {
        if (fd >= 0) ::close(fd);
    } else {
        ask->fd = fd;
        ask->page = page;
    }
    ask->done = true;
    ask->answered.notify_all();
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::shared_ptr<Ask>> ask(static_cast<std::shared_ptr<Ask>*>(data));
    WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
    int fd = -1;
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pe::kDescriptorReplyFormat))) {
        gboolean given = FALSE;
        g_variant_get(params, "(b)", &given);
        GUnixFDList* list = webkit_user_message_get_fd_list(reply);
        if (given && list && g_unix_fd_list_get_length(list) >= 1) fd = g_unix_fd_list_get(list, 0, nullptr);
    }
    if (reply) g_object_unref(reply);
    answer(*ask, fd, reinterpret_cast<std::uintptr_t>(page));
}

// On the main thread: sends the question through a page of the server, or answers "none" at once.
void send(std::shared_ptr<Ask> ask) {
    WebKitWebPage* page = pickPage ? pickPage() : nullptr;
    if (!page) {
        answer(ask, -1, 0);
        return;
    }
    WebKitUserMessage* message =
        webkit_user_message_new(pe::kDescriptorMessage, g_variant_new(pe::kDescriptorFormat, ask->key.c_str()));
    webkit_web_page_send_message_to_view(page, message, nullptr, onReply, new std::shared_ptr<Ask>(std::move(ask)));
}

std::shared_ptr<Ask> askFor(const std::string& key) {
    auto ask = std::make_shared<Ask>();
    ask->key = key;
    if (onMainThread()) {
        send(ask);
    } else {
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer data) noexcept -> gboolean {
                send(*static_cast<std::shared_ptr<Ask>*>(data));
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Ask>(ask), [](gpointer data) noexcept { delete static_cast<std::shared_ptr<Ask>*>(data); });
    }
    return ask;
}

// What one source holds, guarded by `mutex` (its start, size and reads come from different threads).
struct SourceState {
    std::mutex mutex;
    std::string uri;
    std::string key;
    int fd = -1;
    // The file's size as last seen: the end of its stream. It is looked at again when a read reaches it
    // (GStreamer asks the size again there), so a file still being written is read to its current end. A
    // file found shorter than that was cut or replaced while it played, and reads past its new end fail
    // rather than end the stream.
    std::uint64_t size = 0;
    bool refused = false;
    // The file grew: the new length is announced to the player at once, and again every 250 ms for a few
    // seconds from the page's main loop (`ticks` left), since the parsers of formats without a length of
    // their own (MP3) take their new estimate some frames later, between reads.
    int ticks = 0;
    bool ticking = false;
    std::shared_ptr<Ask> ask;
    std::atomic<bool> flushing{false};
};

}  // namespace

G_BEGIN_DECLS
#define ORVELL_TYPE_FILE_SRC (orvell_file_src_get_type())
G_DECLARE_FINAL_TYPE(OrvellFileSrc, orvell_file_src, ORVELL, FILE_SRC, GstBaseSrc)
G_END_DECLS

struct _OrvellFileSrc {
    GstBaseSrc parent;
    SourceState* state;
};

static void orvell_file_src_uri_handler_init(gpointer iface, gpointer) noexcept;

G_DEFINE_TYPE_WITH_CODE(OrvellFileSrc, orvell_file_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, orvell_file_src_uri_handler_init))

namespace {

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Takes the program's answer into the source once it has come; waits for it only when `mayWait` (never on
// the main thread, which delivers it). True when the source has its descriptor.
bool haveDescriptor(OrvellFileSrc* self, bool mayWait) {
    SourceState* s = self->state;
    std::shared_ptr<Ask> ask;
    {
        std::lock_guard lock(s->mutex);
        if (s->fd >= 0) return true;
        if (s->refused || !s->ask) return false;
        ask = s->ask;
    }
    {
        std::unique_lock lock(ask->mutex);
        if (!ask->done) {
            if (!mayWait) return false;
            GST_DEBUG_OBJECT(self, "waiting for the program's answer");
            ask->answered.wait_for(lock, kAnswerWait, [&] { return ask->done || s->flushing.load(); });
            if (!ask->done) return false;
        }
    }
    std::lock_guard lock(s->mutex);
    if (s->fd >= 0) return true;
    if (s->ask != ask) return false;  // stopped meanwhile
    s->ask.reset();
    int fd = -1;
    std::uintptr_t page = 0;
    {
        std::lock_guard askLock(ask->mutex);
        fd = ask->fd;
        page = ask->page;
        ask->fd = -1;
    }
    if (fd < 0) {
        s->refused = true;
        return false;
    }
    s->fd = descriptors().adopt(s->key, fd, page);
    GST_DEBUG_OBJECT(self, "descriptor taken on the %s thread", onMainThread() ? "main" : "other");
    struct stat st {};
    if (::fstat(s->fd, &st) == 0) s->size = static_cast<std::uint64_t>(st.st_size);
    // Started on the main thread, the source could not say its size then; it says it now, before the
    // first byte goes downstream, so demuxers see a file of known length.
    GstBaseSrc* base = GST_BASE_SRC(self);
    GST_OBJECT_LOCK(self);
    if (base->segment.format == GST_FORMAT_BYTES && static_cast<gint64>(base->segment.duration) == -1)
        base->segment.duration = static_cast<gint64>(s->size);
    GST_OBJECT_UNLOCK(self);
    return true;
}

void refusedError(OrvellFileSrc* self) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("The opened file is not available to this page."),
                      ("no descriptor for %s", self->state->uri.c_str()));
}

gboolean start(GstBaseSrc* base) noexcept {
    auto* self = ORVELL_FILE_SRC(base);
    SourceState* s = self->state;
    std::string key;
    {
        std::lock_guard lock(s->mutex);
        key = s->key;
        s->refused = false;
        s->flushing = false;
        if (!key.empty()) {
            if (auto held = descriptors().acquire(key)) {
                s->fd = *held;
                struct stat st {};
                if (::fstat(s->fd, &st) == 0) s->size = static_cast<std::uint64_t>(st.st_size);
                return TRUE;
            }
            s->ask = askFor(key);
        }
    }
    GST_DEBUG_OBJECT(self, "started on the %s thread", onMainThread() ? "main" : "other");
    if (key.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No streaming address given."), (nullptr));
        return FALSE;
    }
    if (!onMainThread() && !haveDescriptor(self, true)) {
        refusedError(self);
        return FALSE;
    }
    return TRUE;
}

gboolean stop(GstBaseSrc* base) noexcept {
    SourceState* s = ORVELL_FILE_SRC(base)->state;
    std::lock_guard lock(s->mutex);
    if (s->fd >= 0) descriptors().release(s->fd);
    s->fd = -1;
    s->size = 0;
    s->ticks = 0;
    if (s->ask) {
        std::lock_guard askLock(s->ask->mutex);
        s->ask->abandoned = true;
        if (s->ask->fd >= 0) ::close(s->ask->fd);
        s->ask->fd = -1;
    }
    s->ask.reset();
    return TRUE;
}

// Announcements after a growth: every 250 ms for 5 s.
constexpr int kAnnounceTicks = 20;

// Tells the player that the length changed. The engine's player takes a new length only from a message of
// its pipeline itself (it leaves its elements' own to the pipeline), so the message is the pipeline's.
void announceLength(OrvellFileSrc* self) {
    GstObject* top = GST_OBJECT(gst_object_ref(self));
    while (GstObject* parent = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = parent;
    }
    if (GST_IS_ELEMENT(top)) gst_element_post_message(GST_ELEMENT(top), gst_message_new_duration_changed(top));
    gst_object_unref(top);
}

gboolean getSize(GstBaseSrc* base, guint64* size) noexcept {
    auto* self = ORVELL_FILE_SRC(base);
    if (!haveDescriptor(self, !onMainThread())) return FALSE;
    bool grew = false;
    bool start = false;
    {
        std::lock_guard lock(self->state->mutex);
        SourceState* s = self->state;
        // Asked again when a read reaches the end it knows: a file still being written has more by now.
        struct stat st {};
        if (::fstat(s->fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > s->size) {
            GST_DEBUG_OBJECT(self, "the file grew from %" G_GUINT64_FORMAT " to %lld bytes", s->size,
                             static_cast<long long>(st.st_size));
            s->size = static_cast<std::uint64_t>(st.st_size);
            grew = true;
            s->ticks = kAnnounceTicks;
            start = !s->ticking;
            s->ticking = true;
        }
        *size = s->size;
    }
    if (grew) announceLength(self);
    if (start) {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 250,
            [](gpointer data) noexcept -> gboolean {
                auto* self = static_cast<OrvellFileSrc*>(data);
                {
                    std::lock_guard lock(self->state->mutex);
                    if (self->state->ticks <= 0) {  // done, or the source stopped
                        self->state->ticking = false;
                        return G_SOURCE_REMOVE;
                    }
                    --self->state->ticks;
                }
                announceLength(self);
                return G_SOURCE_CONTINUE;
            },
            gst_object_ref(self), [](gpointer data) noexcept { gst_object_unref(data); });
    }
    return TRUE;
}

gboolean isSeekable(GstBaseSrc*) noexcept { return TRUE; }

gboolean unlock(GstBaseSrc* base) noexcept {
    SourceState* s = ORVELL_FILE_SRC(base)->state;
    s->flushing = true;
    std::shared_ptr<Ask> ask;
    {
        std::lock_guard lock(s->mutex);
        ask = s->ask;
    }
    if (ask) {
        std::lock_guard lock(ask->mutex);
        ask->answered.notify_all();
    }
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) noexcept {
    ORVELL_FILE_SRC(base)->state->flushing = false;
    return TRUE;
}

GstFlowReturn fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) noexcept {
    auto* self = ORVELL_FILE_SRC(base);
    SourceState* s = self->state;
    if (!haveDescriptor(self, !onMainThread())) {
        if (s->flushing) return GST_FLOW_FLUSHING;
        refusedError(self);
        return GST_FLOW_ERROR;
    }
    int fd = -1;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(s->mutex);
        fd = s->fd;
        size = s->size;
    }
    if (offset >= size) return GST_FLOW_EOS;
    // GStreamer clips reads to the size; a read past it (a demuxer asking for more) gets what there is.
    if (offset + length > size) length = static_cast<guint>(size - offset);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    gsize done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, map.data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            gst_buffer_unmap(buffer, &map);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("pread: %s", g_strerror(errno)));
            return GST_FLOW_ERROR;
        }
        if (n == 0) break;
        done += static_cast<gsize>(n);
    }
    gst_buffer_unmap(buffer, &map);
    if (done < length) {
        // Short of a size the file had: it was cut, or replaced by a shorter one, while it played. That is a
        // damaged stream, not its end: the page's player gets a media error instead of `ended`.
        struct stat st {};
        std::uint64_t now = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The opened file got shorter while it was read."),
                          ("%s: read %" G_GSIZE_FORMAT " of %u bytes at %" G_GUINT64_FORMAT
                           "; the file had %" G_GUINT64_FORMAT " bytes and has %" G_GUINT64_FORMAT " now",
                           s->uri.c_str(), done, length, offset, size, now));
        return GST_FLOW_ERROR;
    }
    gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + done;
    return GST_FLOW_OK;
}

gboolean query(GstBaseSrc* base, GstQuery* q) noexcept {
    // A demuxer asks the length on its streaming thread before its first read: the answer is worth the
    // wait there.
    if (GST_QUERY_TYPE(q) == GST_QUERY_DURATION && !onMainThread()) {
        GstFormat format;
        gst_query_parse_duration(q, &format, nullptr);
        if (format == GST_FORMAT_BYTES) haveDescriptor(ORVELL_FILE_SRC(base), true);
    }
    return GST_BASE_SRC_CLASS(orvell_file_src_parent_class)->query(base, q);
}

bool setAddress(OrvellFileSrc* self, const gchar* uri, GError** error) {
    GstState state = GST_STATE(self);
    if (state != GST_STATE_NULL && state != GST_STATE_READY) {
        g_set_error_literal(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the address is fixed once started");
        return false;
    }
    auto key = uri ? orvell::keyFromAddress(uri) : std::nullopt;
    if (!key || key->empty()) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not a streaming address: %s", uri ? uri : "");
        return false;
    }
    std::lock_guard lock(self->state->mutex);
    self->state->uri = uri;
    self->state->key = *key;
    return true;
}

enum { PROP_0, PROP_LOCATION };

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) noexcept {
    if (id == PROP_LOCATION) {
        setAddress(ORVELL_FILE_SRC(object), g_value_get_string(value), nullptr);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) noexcept {
    if (id == PROP_LOCATION) {
        SourceState* s = ORVELL_FILE_SRC(object)->state;
        std::lock_guard lock(s->mutex);
        g_value_set_string(value, s->uri.empty() ? nullptr : s->uri.c_str());
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void finalize(GObject* object) noexcept {
    delete ORVELL_FILE_SRC(object)->state;
    G_OBJECT_CLASS(orvell_file_src_parent_class)->finalize(object);
}

GstURIType uriType(GType) noexcept { return GST_URI_SRC; }

const gchar* const* uriProtocols(GType) noexcept {
    static const gchar* protocols[] = {orvell::kFileScheme, nullptr};
    return protocols;
}

gchar* uriGet(GstURIHandler* handler) noexcept {
    SourceState* s = ORVELL_FILE_SRC(handler)->state;
    std::lock_guard lock(s->mutex);
    return s->uri.empty() ? nullptr : g_strdup(s->uri.c_str());
}

gboolean uriSet(GstURIHandler* handler, const gchar* uri, GError** error) noexcept {
    return setAddress(ORVELL_FILE_SRC(handler), uri, error);
}

}  // namespace

static void orvell_file_src_uri_handler_init(gpointer iface, gpointer) noexcept {
    auto* i = static_cast<GstURIHandlerInterface*>(iface);
    i->get_type = uriType;
    i->get_protocols = uriProtocols;
    i->get_uri = uriGet;
    i->set_uri = uriSet;
}

static void orvell_file_src_init(OrvellFileSrc* self) {
    self->state = new SourceState;
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
    // Pieces of 64 KiB for push-mode readers; demuxers in pull mode ask what they need.
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

static void orvell_file_src_class_init(OrvellFileSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    g_object_class_install_property(
        object, PROP_LOCATION,
        g_param_spec_string("location", "Location", "The streaming address (orvell-file://open/KEY)", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Orvell opened file source", "Source/File",
                                          "Reads a file the user opened in Orvell, by its open key",
                                          "Orvell");
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->stop = stop;
    base->get_size = getSize;
    base->is_seekable = isSeekable;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    base->fill = fill;
    base->query = query;
}

namespace orvell::page_extension {

void startFileSource() {
    mainThread = g_thread_self();
    // The engine's player takes only a fixed list of schemes plus those this variable adds; it is read in
    // this process, before the first player exists, and set here only: other programs' processes and
    // the program's own are left as they are.
    const char* name = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";
    std::string allowed = g_getenv(name) ? g_getenv(name) : "";
    if (!allowed.empty()) allowed += ",";
    allowed += kFileScheme;
    g_setenv(name, allowed.c_str(), TRUE);
    // GStreamer's first start in a fresh cache scans every plugin (a second or more); on a thread of its
    // own it delays no page. The engine's own start waits for this one and then finds the element.
    GThread* thread = g_thread_new(
        "orvell-media",
        [](gpointer) noexcept -> gpointer {
            GError* error = nullptr;
            if (!gst_init_check(nullptr, nullptr, &error)) {
                g_printerr("Orvell: media from opened files is not available: %s\n", error ? error->message : "");
                if (error) g_error_free(error);
                return nullptr;
            }
            GST_DEBUG_CATEGORY_INIT(orvellFileSrcDebug, "orvellfilesrc", 0, "Orvell opened file source");
            gst_element_register(nullptr, "orvellfilesrc", GST_RANK_PRIMARY, ORVELL_TYPE_FILE_SRC);
            return nullptr;
        },
        nullptr);
    g_thread_unref(thread);
}

void setDescriptorPage(DescriptorPage pick) { pickPage = pick; }

void fileSourcePageGone(WebKitWebPage* page) { descriptors().pageGone(reinterpret_cast<std::uintptr_t>(page)); }

}  // namespace orvell::page_extension
