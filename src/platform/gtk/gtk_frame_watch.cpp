#include "platform/gtk/gtk_frame_watch.h"

#include <gdk/gdkx.h>

namespace orvell {

namespace {

constexpr guint kLookMs = 500;
constexpr int kLooks = 10;  // 5 s after the window came back
constexpr const char* kKey = "orvell-frame-watch";

// The window's own data: it goes with the window, and its timer with it.
struct FrameWatch {
    GtkWidget* window;
    guint timer = 0;
    int looks = 0;
    gint64 asked = -1;  // the frame clock's counter when a frame was last asked for

    explicit FrameWatch(GtkWidget* w) : window(w) {}
    ~FrameWatch() {
        if (timer) g_source_remove(timer);
    }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;
};

// What the window manager sends once it has drawn a frame; GTK then goes on to the next one (and ignores the
// message when it holds no frame).
void tellFrameDrawn(GdkWindow* gdk) {
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk);
    event.xclient.message_type =
        gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "_NET_WM_FRAME_DRAWN");
    event.xclient.format = 32;
    XSendEvent(display, GDK_WINDOW_XID(gdk), False, NoEventMask, &event);
    XFlush(display);
}

gboolean onLook(gpointer data) noexcept {
    auto* watch = static_cast<FrameWatch*>(data);
    GdkWindow* gdk = gtk_widget_get_window(watch->window);
    GdkFrameClock* clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
    if (clock && GDK_IS_X11_WINDOW(gdk) && gdk_window_is_viewable(gdk) &&
        !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) {
        gint64 counter = gdk_frame_clock_get_frame_counter(clock);
        if (counter == watch->asked) tellFrameDrawn(gdk);
        watch->asked = counter;
        gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    } else {
        watch->asked = -1;
    }
    if (++watch->looks < kLooks) return G_SOURCE_CONTINUE;
    watch->timer = 0;
    return G_SOURCE_REMOVE;
}

gboolean onState(GtkWidget* widget, GdkEventWindowState* event, gpointer) noexcept {
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) || (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
        return FALSE;
    auto* watch = static_cast<FrameWatch*>(g_object_get_data(G_OBJECT(widget), kKey));
    if (!watch) {
        watch = new FrameWatch(widget);
        g_object_set_data_full(G_OBJECT(widget), kKey, watch, [](gpointer p) { delete static_cast<FrameWatch*>(p); });
    }
    watch->looks = 0;
    watch->asked = -1;
    if (!watch->timer) watch->timer = g_timeout_add(kLookMs, onLook, watch);
    return FALSE;
}

void watch(GtkWindow* window) { g_signal_connect(window, "window-state-event", G_CALLBACK(onState), nullptr); }

}  // namespace

void watchReturningWindows(GtkApplication* app) {
    for (GList* l = gtk_application_get_windows(app); l; l = l->next) watch(GTK_WINDOW(l->data));
    g_signal_connect(app, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer) noexcept {
                         watch(window);
                     }),
                     nullptr);
}

}  // namespace orvell
