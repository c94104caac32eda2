#include "platform/gtk/gtk_stage_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

namespace orvell {

namespace {

// The program's window that holds the keyboard now, if any.
GtkWindow* focusedWindowOf(GtkApplication* app) {
    for (GList* l = gtk_application_get_windows(app); l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) return GTK_WINDOW(l->data);
    return nullptr;
}

guint32 serverTime(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
}

// Hands the keyboard back to `previous` once the new window has it, and keeps the new window in front (the
// desktops raise the window they give the focus to; a raise among one program's windows is honoured).
struct FocusReturn {
    GObjectPtr<GtkWidget> shown;     // held until the hand-back is done, whatever closes meanwhile
    GObjectPtr<GtkWidget> previous;
    gulong focusId = 0;  // while waiting for the keyboard
    guint timer = 0;

    // Windows shown one right after the other hand the keyboard back together, once the last of them has
    // had it: to the operator's window of the first (the one that has the keyboard for a moment is not the
    // one to hand it back to), and only then (a focus given meanwhile is newer than the user time of a
    // window not yet mapped, which the window manager would then put behind and mark as asking for
    // attention).
    static std::vector<FocusReturn*>& pending() {
        static std::vector<FocusReturn*> list;
        return list;
    }
    static bool& owed() {
        static bool handBackOwed = false;
        return handBackOwed;
    }

    static void start(GtkWidget* shown, GtkWindow* previous) {
        GtkWidget* target = GTK_WIDGET(previous);
        for (FocusReturn* p : pending())
            if (p->shown == target) target = p->previous.get();
        auto* r = new FocusReturn{GObjectPtr<GtkWidget>::ref(shown), GObjectPtr<GtkWidget>::ref(target)};
        r->focusId = g_signal_connect(shown, "focus-in-event", G_CALLBACK(&FocusReturn::onFocus), r);
        // A desktop that never gives the new window the keyboard: it is only brought to the front.
        r->timer = g_timeout_add(3000, &FocusReturn::onTimeout, r);
        pending().push_back(r);
    }

    static gboolean onFocus(GtkWidget*, GdkEvent*, gpointer data) noexcept {
        auto* r = static_cast<FocusReturn*>(data);
        r->stopWaiting();
        owed() = true;
        handBackWhenLast();
        // Kept a moment longer, while the hand-back travels through the window manager.
        g_source_remove(r->timer);
        r->timer = g_timeout_add(1000, &FocusReturn::onTimeout, r);
        return FALSE;
    }

    static gboolean onTimeout(gpointer data) noexcept {
        auto* r = static_cast<FocusReturn*>(data);
        r->timer = 0;
        if (r->focusId) {
            // Never given the keyboard: only brought to the front (with any others now complete).
            r->stopWaiting();
            handBackWhenLast();
            r->raise();
        }
        auto& list = pending();
        list.erase(std::remove(list.begin(), list.end(), r), list.end());
        delete r;
        return G_SOURCE_REMOVE;
    }

    // The keyboard back to the operator's window, then the windows shown in front of it, in the order shown.
    static void handBackWhenLast() {
        if (!owed()) return;
        for (FocusReturn* p : pending())
            if (p->focusId) return;  // another one is still to get the keyboard
        owed() = false;
        if (pending().empty()) return;
        GtkWidget* target = pending().back()->previous.get();
        GdkWindow* back = gtk_widget_get_window(target);
        if (back && gtk_widget_get_visible(target)) gdk_window_focus(back, serverTime(target));
        for (FocusReturn* p : pending()) p->raise();
    }

    void raise() {
        if (GdkWindow* gdk = gtk_widget_get_window(shown.get())) gdk_window_raise(gdk);
    }

    void stopWaiting() {
        // A window destroyed meanwhile has lost its handlers already.
        if (focusId && g_signal_handler_is_connected(shown.get(), focusId))
            g_signal_handler_disconnect(shown.get(), focusId);
        focusId = 0;
    }
};

}  // namespace

StageWindow::StageWindow(GtkApplication* app, WebKitWebView* view, const SecondaryWindowSpec& spec)
    : view_(GObjectPtr<WebKitWebView>::ref(view)) {
    GtkWidget* widget = gtk_application_window_new(app);
    window_ = GTK_WINDOW(widget);
    // The application's menu bar belongs to the main window; a projector shows only the page.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
    gtk_window_set_title(window_, spec.title.c_str());
    gtk_window_set_decorated(window_, spec.decorated);
    gtk_window_set_default_size(window_, spec.width, spec.height);
    if (spec.minWidth > 0 || spec.minHeight > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.minWidth;
        hints.min_height = spec.minHeight;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) gtk_window_move(window_, spec.position->x, spec.position->y);
    if (spec.keepAbove) gtk_window_set_keep_above(window_, TRUE);
    if (spec.sticky) gtk_window_stick(window_);
    if (spec.black) {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view_.get()));
    // A stage window comes to the front without keeping the keyboard: it takes it as it is shown and hands
    // it straight back to the operator's window (shown without the focus, the desktops would put it behind
    // that window and ask for attention, GNOME with a notice over the audience's picture).
    GtkWindow* previous = focusedWindowOf(app);
    FocusOnShow focus = focusOnShow(spec.focus, previous != nullptr);
    gtk_window_set_focus_on_map(window_, focus.takeOnMap);
    if (focus.takeOnMap) {
        // Shown now, by the operator's latest action: a fresh user time lets the window manager give it the
        // keyboard whatever time the program last saw an input event.
        gtk_widget_realize(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, gdk_x11_get_server_time(gdk));
    }
    deleteId_ = g_signal_connect(widget, "delete-event", G_CALLBACK(&StageWindow::onDelete), this);
    destroyId_ = g_signal_connect(widget, "destroy", G_CALLBACK(&StageWindow::onDestroy), this);
    if (spec.coverMonitor) {
        // The view commands ask it how it answers them (see viewCommandFor).
        covers_ = true;
        // Full screen on exactly that monitor, asked for before the window is mapped: the window manager
        // then maps it so without giving it the focus (asked for afterwards, it would). The window already
        // stands on that monitor, so it is not moved elsewhere first.
        gtk_window_fullscreen_on_monitor(window_, gtk_window_get_screen(window_), *spec.coverMonitor);
    }
    if (focus.giveBack) FocusReturn::start(widget, previous);
    gtk_widget_show_all(widget);
    if (spec.focus) gtk_window_present(window_);
}

StageWindow::~StageWindow() {
    if (offscreen_) gtk_widget_destroy(offscreen_);
    if (!window_) return;
    g_signal_handler_disconnect(window_, deleteId_);
    g_signal_handler_disconnect(window_, destroyId_);
    gtk_widget_destroy(GTK_WIDGET(window_));
}

std::string StageWindow::title() const {
    const gchar* t = window_ ? gtk_window_get_title(window_) : nullptr;
    return t ? t : "";
}

void StageWindow::setTitle(const std::string& title) {
    if (window_) gtk_window_set_title(window_, title.c_str());
}

void StageWindow::setPinned(bool pinned) {
    if (!window_) return;
    gtk_window_set_keep_above(window_, pinned);
    if (pinned) {
        gtk_window_stick(window_);
    } else {
        gtk_window_unstick(window_);
    }
}

std::optional<Rect> StageWindow::frame() const {
    if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return Rect{r.x, r.y, r.width, r.height};
}

void StageWindow::close() {
    if (!window_ || closing_) return;
    closing_ = true;
    // Called from the page's own close request, inside the engine's signal: take the view out and hide
    // now, destroy the window once that signal is over.
    detachContent();
    gtk_widget_hide(GTK_WIDGET(window_));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer w) noexcept -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_), g_object_unref);
}

void StageWindow::present() {
    // Withdrawn with its monitor: shown now, the window manager would put it over the operator's window.
    if (withdrawn_) return;
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void StageWindow::withdraw() {
    // Unmapped, not moved: the window manager would put a full-screen window on a monitor that is left, over
    // the operator's window or another picture. Its page goes on in a window drawn off the screen at the
    // size it had: to the engine it is still shown, so it neither reports itself hidden nor suspends its
    // silent videos, and its clips are where the show is when the monitor is back.
    if (!window_ || withdrawn_) return;
    withdrawn_ = true;
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    offscreen_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(offscreen_), width, height);
    if (view_ && gtk_widget_get_parent(GTK_WIDGET(view_.get())) == GTK_WIDGET(window_)) {
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_.get()));
        gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_.get()));
    }
    gtk_widget_show_all(offscreen_);
    gtk_widget_hide(GTK_WIDGET(window_));
}

void StageWindow::putBack() {
    if (!offscreen_) return;
    if (view_ && gtk_widget_get_parent(GTK_WIDGET(view_.get())) == offscreen_) {
        gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_.get()));
        if (window_ && !closing_) gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_.get()));
    }
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
}

void StageWindow::cover(int monitor) {
    if (!window_) return;
    GdkMonitor* target = gdk_display_get_monitor(gdk_display_get_default(), monitor);
    if (!target) return;
    putBack();
    // As when it was made: onto that monitor, full screen on it before it is mapped, without the focus.
    GdkRectangle r;
    gdk_monitor_get_geometry(target, &r);
    gtk_window_move(window_, r.x, r.y);
    gtk_window_resize(window_, r.width, r.height);
    gtk_window_fullscreen_on_monitor(window_, gtk_window_get_screen(window_), monitor);
    // The window manager forgot its workspaces when it was unmapped: on every one again.
    gtk_window_stick(window_);
    withdrawn_ = false;
    // Shown again as when it was made: in front, the keyboard handed straight back to the window the
    // operator works in (the projector came back under the show; nobody asked this window for the keys).
    GtkWidget* widget = GTK_WIDGET(window_);
    GtkApplication* app = gtk_window_get_application(window_);
    GtkWindow* previous = app ? focusedWindowOf(app) : nullptr;
    FocusOnShow focus = focusOnShow(false, previous != nullptr);
    gtk_window_set_focus_on_map(window_, focus.takeOnMap);
    if (focus.takeOnMap) {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, gdk_x11_get_server_time(gdk));
    }
    if (focus.giveBack) FocusReturn::start(widget, previous);
    gtk_widget_show(widget);
}

void StageWindow::detachContent() {
    if (offscreen_) {
        closing_ = true;
        putBack();
    }
    if (window_ && view_ && gtk_widget_get_parent(GTK_WIDGET(view_.get())) == GTK_WIDGET(window_))
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_.get()));
}

gboolean StageWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<StageWindow*>(data);
    if (!self->closing_ && self->onUserClose) {
        self->closing_ = true;
        try {
            self->onUserClose(self);
        } catch (...) {
        }
    }
    return FALSE;  // the window closes in any case
}

void StageWindow::onDestroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<StageWindow*>(data);
    self->window_ = nullptr;
    try {
        if (self->onGone) self->onGone(self);
    } catch (...) {
    }
}

ViewCommandAnswer StageWindow::answer(ViewCommand command) const { return viewCommandFor(covers_, command); }

Rect openerFrameOf(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(top) || !gtk_widget_get_visible(top)) return {};
    Rect r;
    gtk_window_get_position(GTK_WINDOW(top), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(top), &r.width, &r.height);
    return r;
}

std::optional<Rect> workAreaOf(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GdkWindow* gdk = GTK_IS_WINDOW(top) ? gtk_widget_get_window(top) : nullptr;
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    return Rect{r.x, r.y, r.width, r.height};
}

}  // namespace orvell
