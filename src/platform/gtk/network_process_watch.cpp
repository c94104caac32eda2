#include "platform/gtk/network_process_watch.h"

#include <dirent.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvell {

namespace {
// How often to look for the network process while there is none to watch (before the first load, and
// just after one ended); once found, its end is watched without looking again.
constexpr guint kLookSeconds = 1;
}  // namespace

int childNamed(const char* name) {
    const int self = static_cast<int>(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        std::FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char stat[512];
        size_t n = std::fread(stat, 1, sizeof stat - 1, f);
        std::fclose(f);
        stat[n] = '\0';
        // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses; the last ')' ends it.
        char* open = std::strchr(stat, '(');
        char* close = std::strrchr(stat, ')');
        if (!open || !close || close < open) continue;
        int ppid = 0;
        if (std::sscanf(close + 1, " %*c %d", &ppid) != 1 || ppid != self) continue;
        *close = '\0';
        if (std::strncmp(open + 1, name, 15) == 0) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    closedir(proc);
    return found;
}

NetworkProcessWatch::~NetworkProcessWatch() {
    // A look still running on its thread answers into nothing.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (lookSource_) g_source_remove(lookSource_);
    if (endSource_) g_source_remove(endSource_);
    if (pidfd_ >= 0) close(pidfd_);
    if (cert_) g_object_unref(cert_);
}

void NetworkProcessWatch::start(WebKitWebContext* context, GTlsCertificate* cert, const std::string& host) {
    context_ = context;
    if (cert_) g_object_unref(cert_);
    cert_ = G_TLS_CERTIFICATE(g_object_ref(cert));
    host_ = host;
    allow();
    if (!lookSource_) lookSource_ = g_timeout_add_seconds(kLookSeconds, &NetworkProcessWatch::onLook, this);
}

void NetworkProcessWatch::allow() { webkit_web_context_allow_tls_certificate_for_host(context_, cert_, host_.c_str()); }

void NetworkProcessWatch::look() {
    if (looking_ || endSource_) return;
    looking_ = true;
    GTask* task = g_task_new(nullptr, cancellable_, &NetworkProcessWatch::onFound, this);
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable*) {
        g_task_return_int(t, childNamed("WebKitNetworkProcess"));
    });
    g_object_unref(task);
}

void NetworkProcessWatch::onFound(GObject*, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    gssize pid = g_task_propagate_int(G_TASK(result), &error);
    if (error) {  // cancelled: the watch is gone
        g_error_free(error);
        return;
    }
    static_cast<NetworkProcessWatch*>(data)->found(static_cast<int>(pid));
}

void NetworkProcessWatch::found(int pid) {
    looking_ = false;
    if (!pid || endSource_) return;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    if (pid != pid_ && pid_ != 0) {
        // Another process took over before the end of the one before was seen: it has not been told.
        allow();
    }
    pid_ = pid;
    pidfd_ = fd;
    endSource_ = g_unix_fd_add(fd, G_IO_IN, &NetworkProcessWatch::onEnded, this);
    if (lookSource_) g_source_remove(lookSource_);
    lookSource_ = 0;
}

gboolean NetworkProcessWatch::onLook(gpointer data) noexcept {
    auto* self = static_cast<NetworkProcessWatch*>(data);
    if (self->endSource_) {
        self->lookSource_ = 0;
        return G_SOURCE_REMOVE;
    }
    self->look();
    return G_SOURCE_CONTINUE;
}

gboolean NetworkProcessWatch::onEnded(gint fd, GIOCondition, gpointer data) noexcept {
    auto* self = static_cast<NetworkProcessWatch*>(data);
    close(fd);
    self->pidfd_ = -1;
    self->endSource_ = 0;
    std::fprintf(stderr, "orvell: the engine's network process ended; its successor is given the server's "
                         "certificate again\n");
    // Telling the engine starts the next network process at once, with the certificate as its first news.
    self->allow();
    self->look();
    if (!self->lookSource_) self->lookSource_ = g_timeout_add_seconds(kLookSeconds, &NetworkProcessWatch::onLook, self);
    return G_SOURCE_REMOVE;
}

}  // namespace orvell
