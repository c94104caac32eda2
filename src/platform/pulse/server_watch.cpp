/*
 * Finds the unix socket path in a PulseAudio server string and watches that socket's folder
 * through inotify, with events handled on the mainloop. The folder is watched because the socket
 * itself may not exist yet. arm() sets the one watch, onReadable() reduces its events to a single
 * callback per wakeup, and disarm() releases everything. No lock is taken here: callers hold the
 * mainloop's lock or have stopped the loop.
 */
#include "platform/pulse/server_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvell {

// For example, "{id}unix:/run/pulse/native" loses its brace part, then "unix:", and gives
// "/run/pulse/native"; "tcp:host:4713" gives "".
std::string unixSocketOf(const std::string& server) {
    std::string s = server;
    if (!s.empty() && s[0] == '{') {
        auto end = s.find('}');
        if (end == std::string::npos) return "";
        s = s.substr(end + 1);
    }
    if (s.rfind("unix:", 0) == 0) s = s.substr(5);
    // A list of addresses is no one socket; anything but an absolute path is a network address.
    if (s.size() < 2 || s[0] != '/' || s.find_first_of(" \t") != std::string::npos || s.back() == '/') return "";
    return s;
}

ServerSocketWatch::ServerSocketWatch(pa_mainloop_api* api, std::function<void()> changed)
    : api_(api), changed_(std::move(changed)) {}

ServerSocketWatch::~ServerSocketWatch() { disarm(); }

bool ServerSocketWatch::arm(const std::string& socket) {
    // A watch that failed or was lost leaves wd_ at -1, so the same socket is then armed afresh.
    if (wd_ >= 0 && socket == socket_) return true;
    if (fd_ < 0) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return false;
        event_ = api_->io_new(api_, fd_, PA_IO_EVENT_INPUT, &ServerSocketWatch::onReadable, this);
        if (!event_) {
            close(fd_);
            fd_ = -1;
            return false;
        }
    }
    if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
    wd_ = -1;
    auto slash = socket.rfind('/');
    if (socket.empty() || slash == std::string::npos) return false;
    socket_ = socket;
    name_ = socket.substr(slash + 1);
    std::string folder = slash == 0 ? "/" : socket.substr(0, slash);
    wd_ = inotify_add_watch(fd_, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    return wd_ >= 0;
}

void ServerSocketWatch::disarm() {
    // Freed before the descriptor is closed, so the mainloop never polls a closed one.
    if (event_) api_->io_free(event_);
    event_ = nullptr;
    if (fd_ >= 0) close(fd_);  // its watches go with it
    fd_ = wd_ = -1;
}

// False once the socket exists, since no creation event would then be due; any lstat error but
// ENOENT also counts as not watching.
bool ServerSocketWatch::watching() const {
    struct stat st {};
    return wd_ >= 0 && lstat(socket_.c_str(), &st) != 0 && errno == ENOENT;
}

void ServerSocketWatch::onReadable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) noexcept {
    auto* self = static_cast<ServerSocketWatch*>(data);
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + e->len;
            // Tested before the wd comparison, because an overflow event carries wd -1; the
            // socket's creation may be among the lost events.
            if (e->mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            if (e->wd != self->wd_) continue;  // a watch given up before
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len && self->name_ == e->name) changed = true;
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // The folder is gone (or elsewhere): nothing more comes from this watch.
                if (!(e->mask & IN_IGNORED)) inotify_rm_watch(fd, e->wd);
                self->wd_ = -1;
                changed = true;
            }
        }
    }
    if (!changed || !self->changed_) return;
    try {
        self->changed_();
    } catch (...) {
    }
}

}  // namespace orvell
