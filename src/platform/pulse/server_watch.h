#pragma once
// Watches for a sound server's socket to appear: inotify on the socket's folder, read on a PulseAudio
// mainloop. This is how a capture that lost its server learns at once that one is back (PulseAudio or
// pipewire-pulse making its native socket again) instead of trying to connect over and over.
#include <pulse/mainloop-api.h>

#include <functional>
#include <string>

namespace orvell {

// The socket file of a server address as libpulse names it ("unix:/path", "/path", a "{machine}" prefix);
// empty for an address that is no local socket (TCP, a host name), which cannot be watched.
std::string unixSocketOf(const std::string& server);

class ServerSocketWatch {
public:
    // `changed`: on the mainloop's thread, when a file of the socket's name is made in its folder, or the
    // watch ends (the folder went away): the server may be back, or the watch is no longer there.
    ServerSocketWatch(pa_mainloop_api* api, std::function<void()> changed);
    ~ServerSocketWatch();  // the mainloop's lock held, or the loop stopped
    ServerSocketWatch(const ServerSocketWatch&) = delete;
    ServerSocketWatch& operator=(const ServerSocketWatch&) = delete;

    // The mainloop's lock held. Watches the folder of `socket` (kept when it already does); false where no
    // watch can be made (the folder does not exist, no inotify).
    bool arm(const std::string& socket);
    void disarm();
    // A socket's appearance will be told: watching, and the socket not there now (a socket that is there
    // but did not answer is stale, or made a moment before its server listens on it: only looking again
    // finds out which).
    bool watching() const;

private:
    static void onReadable(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                           void* self) noexcept;
    pa_mainloop_api* api_;
    std::function<void()> changed_;
    std::string socket_, name_;
    int fd_ = -1;
    int wd_ = -1;
    pa_io_event* event_ = nullptr;
};

}  // namespace orvell
