#include "platform/gtk/range_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/gtk/gobject_ptr.h"

// The engine reads an answer 8 KiB at a time, one turn of the main loop each. Handing those out of a block
// in memory costs next to nothing, while one worker-thread round per 8 KiB (what a plain blocking stream
// gets) costs more than the bytes. Reads use pread, so the stream needs no seek.
//
// Pace: a read is answered only while the bytes handed out and not yet confirmed as taken stay under
// kRangeInFlight; past that it waits for a confirmation. Confirmations are asked for every
// kRangeConfirmEvery bytes, several may be under way, and each one that comes back moves the taken mark to
// where it was asked. Disk reads follow the reader: the next block is read only once the engine has begun
// on the one before, so at most two blocks are in memory.
namespace {
constexpr gsize kBlock = orvell::kRangeReadAhead / 2;
// The first block is small: the engine answers the page's request (headers included) only once the first
// read is done.
constexpr gsize kFirstBlock = 64 << 10;

struct Block {
    char* data = nullptr;
    gsize length = 0;
    gsize used = 0;
    GError* error = nullptr;  // reading this block failed

    void clear() {
        g_free(data);
        data = nullptr;
        length = used = 0;
        g_clear_error(&error);
    }
};
}  // namespace

struct OrvellRangeStream {
    GInputStream parent;
    int fd;
    guint64 offset;     // where the next block is read from
    guint64 remaining;  // bytes of the range not yet read from the disk
    Block* current;     // being handed out
    Block* ahead;       // read in advance, ready
    gboolean fetching;  // a block is being read on a worker
    gboolean started;   // the first block has been asked for
    gboolean stopped;   // the engine cancelled a read: the answer is over
    gboolean lost;      // the reader can no longer confirm anything
    // An engine read that waits for a block or a confirmation: a reference, kept as a plain pointer since the
    // instance is GObject's memory (its fields are never constructed); retryWaiting takes it back.
    GTask* waiting;
    void* waitBuffer;
    gsize waitCount;
    GSource* cancelWatch;  // ends `waiting` when its cancellable is cancelled
    orvell::RangeConfirm* confirm;  // null: no pacing
    guint64 handed;     // bytes handed to the engine
    guint64 taken;      // of those, confirmed as taken by the reader
    guint64 askedAt;    // `handed` when a confirmation was last asked for
};
struct OrvellRangeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(OrvellRangeStream, orvell_range_stream, G_TYPE_INPUT_STREAM)

namespace {

struct Fetch {
    int fd;
    guint64 offset;
    gsize want;
    Block block;
    // Hand-over between the main thread and the worker in terms a race checker can see (the thread pool's
    // own locks are not).
    std::atomic<bool> given{false}, done{false};
};

// A read that races with the file being cut short may copy the cut part as zeros: the kernel sets the new
// size first, then clears what was cut off. So once a read is over, what lies past the size the file has
// now was never the file's and is dropped.
gsize bytesStillInFile(int fd, guint64 offset, gsize length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return length;
    auto size = static_cast<guint64>(st.st_size);
    return size <= offset ? 0 : static_cast<gsize>(MIN(static_cast<guint64>(length), size - offset));
}

// On a worker: one block, as long as the file gives it.
void fetchInThread(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
    auto* f = static_cast<Fetch*>(data);
    (void)f->given.load(std::memory_order_acquire);
    f->block.data = static_cast<char*>(g_malloc(f->want > 0 ? f->want : 1));
    while (f->block.length < f->want) {
        ssize_t n = ::pread(f->fd, f->block.data + f->block.length, f->want - f->block.length,
                            static_cast<off_t>(f->offset + f->block.length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            g_set_error_literal(&f->block.error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
            break;
        }
        if (n == 0) break;  // the file got shorter than it was when the answer began: end here
        f->block.length += static_cast<gsize>(n);
    }
    f->block.length = MIN(f->block.length, bytesStillInFile(f->fd, f->offset, f->block.length));
    f->done.store(true, std::memory_order_release);
    g_task_return_boolean(task, TRUE);
}

// Hands out bytes of the current block, taking the block read ahead when the current one is used up. A
// block whose reading failed gives the bytes it got, then the failure. Returns -1 with `error` set for a
// failure; 0 at the end.
gssize take(OrvellRangeStream* self, void* buffer, gsize count, GError** error) {
    if (self->current->used == self->current->length && !self->current->error && self->ahead->data) {
        std::swap(self->current, self->ahead);
        self->ahead->clear();
    }
    Block* b = self->current;
    if (b->used == b->length && b->error) {
        g_propagate_error(error, g_error_copy(b->error));
        return -1;
    }
    gsize n = MIN(count, b->length - b->used);
    memcpy(buffer, b->data + b->used, n);
    b->used += n;
    return static_cast<gssize>(n);
}

bool hasBytes(OrvellRangeStream* self) {
    return self->current->used < self->current->length || self->current->error || self->ahead->data;
}

// Nothing more will come from the disk and nothing is left in memory.
bool atEnd(OrvellRangeStream* self) { return !hasBytes(self) && !self->fetching && self->remaining == 0; }

bool windowOpen(OrvellRangeStream* self) {
    return !self->confirm || self->handed - self->taken < orvell::kRangeInFlight;
}

void startFetch(OrvellRangeStream* self);
void askConfirmation(OrvellRangeStream* self);

void unwatch(OrvellRangeStream* self) {
    if (GSource* watch = self->cancelWatch) {
        self->cancelWatch = nullptr;
        g_source_destroy(watch);
        g_source_unref(watch);
    }
}

// Lets go of everything read: the answer is over.
void stopReading(OrvellRangeStream* self) {
    self->stopped = TRUE;
    self->remaining = 0;
    self->current->clear();
    self->ahead->clear();
}

// Answers `task` from memory (or with the end, or with a failure); true when it was answered.
bool answer(OrvellRangeStream* self, GTask* task, void* buffer, gsize count) {
    GCancellable* cancellable = g_task_get_cancellable(task);
    if (self->stopped || (cancellable && g_cancellable_is_cancelled(cancellable))) {
        stopReading(self);
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the answer was cancelled");
        return true;
    }
    if (self->lost) {
        stopReading(self);
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the reader went away");
        return true;
    }
    if (atEnd(self)) {
        g_task_return_int(task, 0);
        return true;
    }
    if (!hasBytes(self) || !windowOpen(self)) return false;
    GError* error = nullptr;
    gssize n = take(self, buffer, count, &error);
    if (n < 0) {
        g_task_return_error(task, error);
        return true;
    }
    self->handed += static_cast<guint64>(n);
    askConfirmation(self);
    g_task_return_int(task, n);
    startFetch(self);
    return true;
}

// Tries the waiting read again, after a block or a confirmation came or the read was cancelled.
void retryWaiting(OrvellRangeStream* self) {
    // Taken off first: a confirmation that answers at once comes back here while `w` is being answered.
    auto w = orvell::GObjectPtr<GTask>::adopt(std::exchange(self->waiting, nullptr));
    if (!w) return;
    if (!answer(self, w.get(), self->waitBuffer, self->waitCount)) {
        self->waiting = w.release();
        return;
    }
    unwatch(self);
}

gboolean onCancelled(GCancellable*, gpointer data) noexcept {
    auto* self = static_cast<OrvellRangeStream*>(data);
    // The watch is over once this returns; it is freed here, not again by unwatch.
    GSource* watch = self->cancelWatch;
    self->cancelWatch = nullptr;
    stopReading(self);
    retryWaiting(self);
    if (watch) g_source_unref(watch);
    return G_SOURCE_REMOVE;
}

void askConfirmation(OrvellRangeStream* self) {
    if (!self->confirm || self->handed - self->askedAt < orvell::kRangeConfirmEvery) return;
    self->askedAt = self->handed;
    guint64 at = self->handed;
    // The stream is held until the answer came, and let go of at its end.
    (*self->confirm)([stream = orvell::GObjectPtr<OrvellRangeStream>::ref(self), at](bool taken) mutable {
        auto held = std::move(stream);
        OrvellRangeStream* s = held.get();
        if (taken) {
            s->taken = MAX(s->taken, at);
        } else {
            s->lost = TRUE;
        }
        retryWaiting(s);
    });
}

// On the main thread, once the worker is done with the block. Frees the fetch and lets go of the stream here,
// never on the worker: what the last reference finalises must not race with the main thread.
void fetched(GObject*, GAsyncResult* result, gpointer data) noexcept {
    GTask* task = G_TASK(result);
    // The reference startFetch handed over with the read.
    auto held = orvell::GObjectPtr<OrvellRangeStream>::adopt(static_cast<OrvellRangeStream*>(data));
    OrvellRangeStream* self = held.get();
    auto* f = static_cast<Fetch*>(g_task_get_task_data(task));
    (void)f->done.load(std::memory_order_acquire);
    self->fetching = FALSE;
    if (self->stopped) {
        f->block.clear();
    } else {
        if (f->block.length < f->want || f->block.error) self->remaining = 0;  // short or failed: nothing after it
        self->ahead->clear();
        *self->ahead = f->block;
        if (self->ahead->length == 0 && !self->ahead->error) self->ahead->clear();
    }
    delete f;
    retryWaiting(self);
}

// Reads the next block on a worker, unless one is ready or on its way, the range is all read, or the block
// being handed out is still untouched (the reader has not caught up with the disk).
void startFetch(OrvellRangeStream* self) {
    if (self->fetching || self->ahead->data || self->remaining == 0 || self->fd < 0 || self->stopped) return;
    if (self->started && self->current->used == 0 && self->current->length > 0) return;
    auto* f = new Fetch;
    f->fd = self->fd;
    f->offset = self->offset;
    f->want = static_cast<gsize>(MIN(static_cast<guint64>(self->started ? kBlock : kFirstBlock), self->remaining));
    self->started = TRUE;
    f->given.store(true, std::memory_order_release);
    self->offset += f->want;
    self->remaining -= f->want;
    self->fetching = TRUE;
    // The stream is held until the read's answer reached the main thread, so the descriptor stays open
    // while the worker reads: not as the task's source object, which the worker may be the last to let go of.
    auto task = orvell::GObjectPtr<GTask>::adopt(
        g_task_new(nullptr, nullptr, fetched, orvell::GObjectPtr<OrvellRangeStream>::ref(self).release()));
    g_task_set_task_data(task.get(), f, nullptr);
    g_task_run_in_thread(task.get(), fetchInThread);
}

}  // namespace

static void orvell_range_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                                           GAsyncReadyCallback callback, gpointer data) noexcept {
    auto* self = reinterpret_cast<OrvellRangeStream*>(stream);
    auto task = orvell::GObjectPtr<GTask>::adopt(g_task_new(stream, cancellable, callback, data));
    if (answer(self, task.get(), buffer, count)) return;
    self->waiting = task.release();
    self->waitBuffer = buffer;
    self->waitCount = count;
    if (cancellable) {
        self->cancelWatch = g_cancellable_source_new(cancellable);
        g_source_set_callback(self->cancelWatch, G_SOURCE_FUNC(onCancelled), self, nullptr);
        g_source_attach(self->cancelWatch, g_main_context_get_thread_default());
    }
    startFetch(self);
}

static gssize orvell_range_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) noexcept {
    return g_task_propagate_int(G_TASK(result), error);
}

// Reads that block (the engine does not make them) take what is in memory, else read the disk themselves;
// while a block is being read ahead they fail with G_IO_ERROR_PENDING. They are not paced.
static gssize orvell_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                       GError** error) noexcept {
    auto* self = reinterpret_cast<OrvellRangeStream*>(stream);
    if (hasBytes(self)) return take(self, buffer, count, error);
    if (self->fetching) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is still under way");
        return -1;
    }
    gsize want = static_cast<gsize>(MIN(static_cast<guint64>(count), self->remaining));
    if (want == 0 || self->fd < 0) return 0;
    for (;;) {
        ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
            return -1;
        }
        if (n > 0) n = static_cast<ssize_t>(bytesStillInFile(self->fd, self->offset, static_cast<gsize>(n)));
        if (n == 0) self->remaining = 0;
        self->offset += static_cast<guint64>(n);
        self->remaining -= static_cast<guint64>(n);
        return n;
    }
}

static gboolean orvell_range_stream_close(GInputStream* stream, GCancellable*, GError**) noexcept {
    // The descriptor stays open until the stream goes away: a block may still be read on a worker.
    auto* self = reinterpret_cast<OrvellRangeStream*>(stream);
    stopReading(self);
    return TRUE;
}

// Closing only stops reading and touches nothing a worker uses, so it is done at once on the caller's
// thread (never on one of GIO's workers, which would race with the main thread).
static void orvell_range_stream_close_async(GInputStream* stream, int, GCancellable* cancellable,
                                            GAsyncReadyCallback callback, gpointer data) noexcept {
    auto task = orvell::GObjectPtr<GTask>::adopt(g_task_new(stream, cancellable, callback, data));
    orvell_range_stream_close(stream, cancellable, nullptr);
    g_task_return_boolean(task.get(), TRUE);
}

static gboolean orvell_range_stream_close_finish(GInputStream*, GAsyncResult* result, GError** error) noexcept {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void orvell_range_stream_finalize(GObject* object) noexcept {
    auto* self = reinterpret_cast<OrvellRangeStream*>(object);
    unwatch(self);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    self->current->clear();
    self->ahead->clear();
    delete self->current;
    delete self->ahead;
    delete self->confirm;
    G_OBJECT_CLASS(orvell_range_stream_parent_class)->finalize(object);
}

static void orvell_range_stream_class_init(OrvellRangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = orvell_range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = orvell_range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->read_async = orvell_range_stream_read_async;
    G_INPUT_STREAM_CLASS(klass)->read_finish = orvell_range_stream_read_finish;
    G_INPUT_STREAM_CLASS(klass)->close_fn = orvell_range_stream_close;
    G_INPUT_STREAM_CLASS(klass)->close_async = orvell_range_stream_close_async;
    G_INPUT_STREAM_CLASS(klass)->close_finish = orvell_range_stream_close_finish;
}

static void orvell_range_stream_init(OrvellRangeStream* self) {
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
    self->current = new Block;
    self->ahead = new Block;
    self->fetching = FALSE;
    self->started = FALSE;
    self->stopped = FALSE;
    self->lost = FALSE;
    self->waiting = nullptr;
    self->waitBuffer = nullptr;
    self->waitCount = 0;
    self->cancelWatch = nullptr;
    self->confirm = nullptr;
    self->handed = self->taken = self->askedAt = 0;
}

namespace orvell {

GInputStream* newRangeStream(int fd, guint64 offset, guint64 length, RangeConfirm confirm) {
    auto* stream = static_cast<OrvellRangeStream*>(g_object_new(orvell_range_stream_get_type(), nullptr));
    stream->fd = fd;
    stream->offset = offset;
    stream->remaining = fd >= 0 ? length : 0;
    if (confirm) stream->confirm = new RangeConfirm(std::move(confirm));
    return G_INPUT_STREAM(stream);
}

}  // namespace orvell
