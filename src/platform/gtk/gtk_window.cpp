#include "platform/gtk/gtk_window.h"

#include <algorithm>

#include "web/new_windows.h"

namespace orvell {

std::string GtkWindowControl::title() const {
    const gchar* t = gtk_window_get_title(window_);
    return t ? t : "";
}

void GtkWindowControl::setTitle(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

void GtkWindowControl::present() {
    // An iconified window comes back first; present() then raises it and gives it the focus.
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void GtkWindowControl::setPinned(bool pinned) {
    gtk_window_set_keep_above(window_, pinned);
    if (pinned) {
        gtk_window_stick(window_);
    } else {
        gtk_window_unstick(window_);
    }
}

std::optional<Rect> GtkWindowControl::frame() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Before the window is realised there is no GdkWindow to measure, and a hidden window counts
    // as having no frame.
    if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(window_))) return std::nullopt;
    GdkRectangle r;
    // These extents include the window manager's decorations, unlike the size that saveNow()
    // stores.
    gdk_window_get_frame_extents(gdk, &r);
    return Rect{r.x, r.y, r.width, r.height};
}

namespace {
bool onSomeMonitor(int x, int y, int w, int h) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        // At least a grabbable piece of the window must be visible.
        int left = std::max(x, area.x), right = std::min(x + w, area.x + area.width);
        int top = std::max(y, area.y), bottom = std::min(y + h, area.y + area.height);
        if (right - left >= 64 && bottom - top >= 32) return true;
    }
    return false;
}

MonitorLayout monitorLayout() {
    MonitorLayout layout;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return layout;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        layout.monitors.push_back({r.x, r.y, r.width, r.height});
        if (monitor == primary) layout.primary = i;
    }
    return layout;
}
}  // namespace

FrameAutosave::FrameAutosave(GtkWindow* window, KeyFileSettings& settings, std::string name, int width, int height)
    : window_(window), settings_(settings), name_(std::move(name)) {
    auto x = settings_.getInt(name_, "x"), y = settings_.getInt(name_, "y");
    auto w = settings_.getInt(name_, "width"), h = settings_.getInt(name_, "height");
    if (x && y && w && h && *w > 0 && *h > 0 && onSomeMonitor(*x, *y, *w, *h)) {
        gtk_window_set_default_size(window_, *w, *h);
        gtk_window_move(window_, *x, *y);
    } else {
        gtk_window_set_default_size(window_, width, height);
        // Centred on the main screen, placed by the program: GTK's own centring (and a desktop's) takes the
        // monitor under the pointer, which on a fresh desktop of several monitors is any of them.
        if (auto at = mainWindowPlacement(monitorLayout(), width, height)) {
            gtk_window_move(window_, at->x, at->y);
        } else {
            gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        }
    }
    // The window may be destroyed before this object: the weak pointer then becomes null.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    configureId_ = g_signal_connect(window_, "configure-event", G_CALLBACK(&FrameAutosave::onConfigure), this);
    stateId_ = g_signal_connect(window_, "window-state-event", G_CALLBACK(&FrameAutosave::onState), this);
}

FrameAutosave::~FrameAutosave() {
    if (timer_) g_source_remove(timer_);
    // A window destroyed earlier took its handlers with it, and window_ is null by now.
    if (window_) {
        g_signal_handler_disconnect(window_, configureId_);
        g_signal_handler_disconnect(window_, stateId_);
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
}

gboolean FrameAutosave::onConfigure(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<FrameAutosave*>(data);
    // Moves and resizes come in bursts: save once they settle.
    if (self->timer_) g_source_remove(self->timer_);
    // Events at 0, 100 and 250 ms lead to one save, at about 550 ms.
    self->timer_ = g_timeout_add(300, &FrameAutosave::onTimer, self);
    return FALSE;
}

gboolean FrameAutosave::onState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    auto* self = static_cast<FrameAutosave*>(data);
    self->maximizedOrFull_ =
        (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    return FALSE;
}

gboolean FrameAutosave::onTimer(gpointer data) noexcept {
    auto* self = static_cast<FrameAutosave*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten or onConfigure() and
    // the destructor would remove it again.
    self->timer_ = 0;
    self->saveNow();
    return G_SOURCE_REMOVE;
}

void FrameAutosave::saveNow() {
    // A maximised or full-screen frame is not the frame to come back to.
    if (!window_ || maximizedOrFull_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    if (w <= 0 || h <= 0) return;
    auto ox = settings_.getInt(name_, "x"), oy = settings_.getInt(name_, "y");
    auto ow = settings_.getInt(name_, "width"), oh = settings_.getInt(name_, "height");
    // A missing stored value never equals a number, so the first save is written; an unchanged
    // frame is not.
    if (ox == x && oy == y && ow == w && oh == h) return;
    settings_.setInts(name_, {{"x", x}, {"y", y}, {"width", w}, {"height", h}});
}

}  // namespace orvell
