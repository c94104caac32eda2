#pragma once
// A certificate the program trusts for its server's host (a test build's, or a pinned one) is given to the
// engine's network process, which forgets it when it ends (killed, or ended with the session bus): the
// engine starts another for the next load, which then fails on the certificate, and every later load with
// it. This watches the network process (a child of the program) and gives the certificate again to the one
// that follows it. Looking for it reads every process's status in /proc (milliseconds on a busy machine),
// so that is done on a worker thread.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

namespace orvell {

class NetworkProcessWatch {
public:
    NetworkProcessWatch() = default;
    ~NetworkProcessWatch();
    NetworkProcessWatch(const NetworkProcessWatch&) = delete;
    NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;

    // Allows `cert` for `host` in `context`, now and for every network process after this one.
    void start(WebKitWebContext* context, GTlsCertificate* cert, const std::string& host);

private:
    void allow();
    void look();
    void found(int pid);
    static gboolean onLook(gpointer self) noexcept;
    static void onFound(GObject*, GAsyncResult* result, gpointer self) noexcept;
    static gboolean onEnded(gint fd, GIOCondition, gpointer self) noexcept;

    WebKitWebContext* context_ = nullptr;
    GTlsCertificate* cert_ = nullptr;
    std::string host_;
    int pid_ = 0;
    guint lookSource_ = 0;
    guint endSource_ = 0;
    int pidfd_ = -1;
    bool looking_ = false;
    GCancellable* cancellable_ = g_cancellable_new();
};

// The program's child processes named `name` (the command as the kernel keeps it: 15 characters at most).
int childNamed(const char* name);

}  // namespace orvell
