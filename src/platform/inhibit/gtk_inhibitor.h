#pragma once
// Keep-awake on Linux desktops: the session manager's inhibition through GtkApplication (idle and
// suspend), else the freedesktop screen saver's, and on X11 also the X server's own screen saver and
// DPMS blanking, which a bare X session without any session manager still runs.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/inhibitor.h"

namespace orvell {

class GtkInhibitor final : public Inhibitor {
public:
    GtkInhibitor(GtkApplication* app, std::function<GtkWindow*()> mainWindow)
        : app_(app), mainWindow_(std::move(mainWindow)) {}
    std::uint32_t inhibit(const std::string& reason) override;
    void uninhibit(std::uint32_t cookie) override;

private:
    struct Held {
        guint session = 0;          // gtk_application_inhibit's cookie
        guint32 screenSaver = 0;    // org.freedesktop.ScreenSaver's cookie
        bool xSuspended = false;
    };
    GtkApplication* app_;
    std::function<GtkWindow*()> mainWindow_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t next_ = 1;
};

}  // namespace orvell
