/*
 * Runs tasks on the GLib main loop, in order from a locked queue or after a delay. A nonzero
 * `source_` means a drain is scheduled, so posting adds a source only when there is none. Delayed
 * tasks bypass the queue, each on its own timeout.
 */
#include "platform/gtk/gtk_main_queue.h"

#include <glib.h>

#include <cmath>

#include "bridge/loop_timing.h"

namespace orvell {

namespace {
// How long one drain may run before it yields to the rest of the main loop.
constexpr gint64 kSliceMicroseconds = 4000;

struct Delayed {
    Task task;
};

gboolean runDelayed(gpointer data) noexcept {
    auto* d = static_cast<Delayed*>(data);
    loop_timing::Scope timing("delayed", d->task ? d->task.target_type() : typeid(void));
    try {
        if (d->task) d->task();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void freeDelayed(gpointer data) noexcept { delete static_cast<Delayed*>(data); }
}  // namespace

// Timeouts from postAfter() stay: they hold no pointer to the queue.
GtkMainQueue::~GtkMainQueue() {
    std::lock_guard lock(mutex_);
    if (source_) g_source_remove(source_);
}

void GtkMainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainQueue::drain, this, nullptr);
}

void GtkMainQueue::postAfter(double seconds, Task task) {
    // Rounded up so that a task is not early: 0.0001 s becomes 1 ms, and a negative delay 0.
    auto ms = static_cast<guint>(std::ceil(std::max(0.0, seconds) * 1000.0));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runDelayed, new Delayed{std::move(task)}, freeDelayed);
}

int GtkMainQueue::drain(void* data) noexcept {
    auto* self = static_cast<GtkMainQueue*>(data);
    gint64 until = g_get_monotonic_time() + kSliceMicroseconds;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(self->mutex_);
            if (self->tasks_.empty()) {
                // Cleared under the lock that saw the queue empty, so a concurrent post() adds a
                // new source.
                self->source_ = 0;
                return G_SOURCE_REMOVE;
            }
            task = std::move(self->tasks_.front());
            self->tasks_.pop_front();
        }
        // The lock is released by now, so a task may itself call post().
        try {
            loop_timing::Scope timing("task", task ? task.target_type() : typeid(void));
            if (task) task();
        } catch (...) {
        }
        // Checked after the task, so each turn makes progress.
        if (g_get_monotonic_time() >= until) return G_SOURCE_CONTINUE;
    }
}

}  // namespace orvell
