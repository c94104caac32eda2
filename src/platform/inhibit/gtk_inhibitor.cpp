/*
 * Takes keep-awake from whichever mechanisms respond and hands out one cookie for all of them.
 * inhibit() asks GtkApplication first, turns to the screen saver service on D-Bus only if that
 * gives 0, and tries to suspend the X server's screen saver in either case. The results go into a
 * Held record, from which uninhibit() releases just the parts that were taken.
 */
#include "platform/inhibit/gtk_inhibitor.h"

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

namespace orvell {

namespace {

constexpr int kBusTimeoutMs = 1000;  // a missing service answers at once; a hung one must not hold the UI

Display* xDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// X keeps a count for this client, so a call that returned true for `suspend` needs exactly one
// false later.
bool suspendXScreenSaver(bool suspend) {
    Display* x = xDisplay();
    int event = 0, error = 0;
    if (!x || !XScreenSaverQueryExtension(x, &event, &error)) return false;
    XScreenSaverSuspend(x, suspend ? True : False);
    XFlush(x);
    return true;
}

// Blocks the caller for up to 1000 ms. Null means failure; a reply belongs to the caller, who must
// unref it.
GVariant* callScreenSaver(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                       "org.freedesktop.ScreenSaver", method, args, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
}

}  // namespace

std::uint32_t GtkInhibitor::inhibit(const std::string& reason) {
    Held held;
    held.session = gtk_application_inhibit(
        app_, mainWindow_ ? mainWindow_() : nullptr,
        static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
        reason.c_str());
    if (held.session == 0) {
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            if (GVariant* r = callScreenSaver(bus, "Inhibit", g_variant_new("(ss)", "Orvell", reason.c_str()),
                                              G_VARIANT_TYPE("(u)"))) {
                g_variant_get(r, "(u)", &held.screenSaver);
                g_variant_unref(r);
            }
        }
    }
    held.xSuspended = suspendXScreenSaver(true);
    // The X suspension alone is enough to earn a cookie.
    if (held.session == 0 && held.screenSaver == 0 && !held.xSuspended) return 0;
    std::uint32_t cookie = next_++;
    // 0 means failure to callers, so the counter skips it on overflow: after 4294967295 comes 1.
    if (next_ == 0) next_ = 1;
    held_[cookie] = held;
    return cookie;
}

void GtkInhibitor::uninhibit(std::uint32_t cookie) {
    auto it = held_.find(cookie);
    if (it == held_.end()) return;
    Held held = it->second;
    // Erased before the releases, so a second call with this cookie returns early and cannot lower
    // the X count twice.
    held_.erase(it);
    if (held.session) gtk_application_uninhibit(app_, held.session);
    if (held.screenSaver) {
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            if (GVariant* r = callScreenSaver(bus, "UnInhibit", g_variant_new("(u)", held.screenSaver), nullptr))
                g_variant_unref(r);
        }
    }
    if (held.xSuspended) suspendXScreenSaver(false);
    // The session manager's release goes out asynchronously; at termination the process ends right after,
    // so make sure it has left.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace orvell
