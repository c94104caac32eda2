#include "platform/gtk/gtk_stage_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

#include "platform/gtk/gtk_app.h"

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
    GtkWidget* shown;
    GtkWidget* previous;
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
            if (p->shown == target) target = p->previous;
        auto* r = new FocusReturn{GTK_WIDGET(g_object_ref(shown)), GTK_WIDGET(g_object_ref(target))};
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
        g_object_unref(r->shown);
        g_object_unref(r->previous);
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
        GtkWidget* target = pending().back()->previous;
        GdkWindow* back = gtk_widget_get_window(target);
        if (back && gtk_widget_get_visible(target)) gdk_window_focus(back, serverTime(target));
        for (FocusReturn* p : pending()) p->raise();
    }

    void raise() {
        if (GdkWindow* gdk = gtk_widget_get_window(shown)) gdk_window_raise(gdk);
    }

    void stopWaiting() {
        // A window destroyed meanwhile has lost its handlers already.
        if (focusId && g_signal_handler_is_connected(shown, focusId)) g_signal_handler_disconnect(shown, focusId);
        focusId = 0;
    }
};

}  // namespace

StageWindow::StageWindow(GtkApplication* app, WebKitWebView* view, const SecondaryWindowSpec& spec)
    : view_(view) {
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
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view_));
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
        // Marked so that the view commands leave it alone: full screen off or minimised, it would show the
        // audience the desktop.
        g_object_set_data(G_OBJECT(widget), kCoveringKey, GINT_TO_POINTER(1));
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
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void StageWindow::detachContent() {
    if (window_ && view_ && gtk_widget_get_parent(GTK_WIDGET(view_)) == GTK_WIDGET(window_))
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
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

// ---- the shell's part: the engine's UI signals of every web view, and the secondary windows ----

void GtkShell::connectUiDelegate(WebKitWebView* view) {
    g_signal_connect(view, "create", G_CALLBACK(&GtkShell::onCreate), this);
    g_signal_connect(view, "close", G_CALLBACK(&GtkShell::onClose), this);
}

WebKitWebView* GtkShell::setUpSecondaryWebView(WebKitWebView* requester) {
    // Related: the same web process as the requester. Its settings (user agent, pop-ups, media, timers),
    // user content manager and website policies are passed on explicitly: the relation alone leaves the new
    // view with default settings, and a page in it could then not even open the play bar by itself.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "related-view", requester, "settings", webkit_web_view_get_settings(requester),
        "user-content-manager", webkit_web_view_get_user_content_manager(requester), "website-policies",
        webkit_web_view_get_website_policies(requester), nullptr));
    connectUiDelegate(view);
    // Its alerts, file inputs and capture requests are answered like the main page's, on the main window.
    attachPageUi(view);
    return view;
}

WebHost* GtkShell::hostOf(WebKitWebView* view) {
    if (mainWeb_ && mainWeb_->view() == view) return mainWeb_.get();
    for (auto& s : secondaries_)
        if (s->web->view() == view) return s->web.get();
    return nullptr;
}

GtkShell::Secondary* GtkShell::secondaryOf(const WindowControl* window) {
    for (auto& s : secondaries_)
        if (s->window.get() == window) return s.get();
    return nullptr;
}

GtkWidget* GtkShell::onCreate(WebKitWebView* requester, WebKitNavigationAction* action, gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    auto delegate = self->delegate_.lock();
    if (!delegate) return nullptr;
    try {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        std::optional<std::string> url;
        if (uri) url = uri;
        WebHost* requesterHost = self->hostOf(requester);
        NewWindowRoute route =
            delegate->createWebView(requesterHost, url, webkit_navigation_action_is_user_gesture(action));
        if (route.action != NewWindowAction::Panel && route.action != NewWindowAction::Stage) return nullptr;

        auto secondary = std::make_unique<Secondary>();
        secondary->shell = self;
        secondary->route = route;
        secondary->openerFrame = openerFrameOf(requester);
        secondary->openerArea = workAreaOf(requester);
        WebKitWebView* view = self->setUpSecondaryWebView(requester);
        // The host holds its own reference; the engine's (floating) one goes to the window's container.
        secondary->web = std::make_unique<GtkWebHost>(view, self->server_);
        self->hookPosts(*secondary->web);
        secondary->geometryId = g_signal_connect(webkit_web_view_get_window_properties(view), "notify::geometry",
                                                 G_CALLBACK(&GtkShell::onGeometry), secondary.get());
        g_signal_connect(view, "ready-to-show", G_CALLBACK(&GtkShell::onReadyToShow), secondary.get());
        self->secondaries_.push_back(std::move(secondary));
        return GTK_WIDGET(view);
    } catch (...) {
        return nullptr;
    }
}

void GtkShell::onGeometry(GObject* properties, GParamSpec*, gpointer data) noexcept {
    auto* secondary = static_cast<Secondary*>(data);
    GdkRectangle r{};
    webkit_window_properties_get_geometry(WEBKIT_WINDOW_PROPERTIES(properties), &r);
    try {
        secondary->geometryChanges.push_back({r.x, r.y, r.width, r.height});
    } catch (...) {
    }
}

void GtkShell::onReadyToShow(WebKitWebView* view, gpointer data) noexcept {
    auto* secondary = static_cast<Secondary*>(data);
    GtkShell* self = secondary->shell;
    if (secondary->geometryId) {
        g_signal_handler_disconnect(webkit_web_view_get_window_properties(view), secondary->geometryId);
        secondary->geometryId = 0;
    }
    auto delegate = self->delegate_.lock();
    if (!delegate || secondary->window) return;
    try {
        WindowFeatures features =
            featuresFromGeometry(secondary->geometryChanges, secondary->openerFrame, secondary->openerArea);
        if (secondary->route.action == NewWindowAction::Stage) {
            delegate->openStage(secondary->web.get(), features);
        } else {
            delegate->openPanel(secondary->web.get(), features, secondary->route.title);
        }
    } catch (...) {
    }
}

void GtkShell::onClose(WebKitWebView* view, gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    auto delegate = self->delegate_.lock();
    WebHost* host = self->hostOf(view);
    if (!delegate || !host) return;
    try {
        delegate->webViewDidClose(host);
    } catch (...) {
    }
}

MonitorLayout GtkShell::monitors() {
    MonitorLayout layout;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return layout;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        layout.monitors.push_back({r.x, r.y, r.width, r.height});
        if (monitor == primary) layout.primary = i;
    }
    return layout;
}

WindowControl* GtkShell::createSecondaryWindow(WebHost* web, const SecondaryWindowSpec& spec) {
    Secondary* secondary = nullptr;
    for (auto& s : secondaries_)
        if (s->web.get() == web) secondary = s.get();
    if (!secondary || secondary->window) return nullptr;
    secondary->window = std::make_unique<StageWindow>(app_, secondary->web->view(), spec);
    secondary->window->onUserClose = [this](StageWindow* window) {
        if (auto delegate = delegate_.lock()) delegate->windowWillClose(window);
    };
    secondary->window->onGone = [this](StageWindow* window) {
        if (Secondary* s = secondaryOf(window)) release(s);
    };
    return secondary->window.get();
}

void GtkShell::release(Secondary* secondary) {
    // Scripts run in the order they were sent: once this one answers, the close script sent on the way out
    // has run, and the web view can go.
    secondary->web->evaluate("0", [secondary](const ScriptResult&) {
        // Deferred: the engine is still inside this completion's web view.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer d) noexcept -> gboolean {
                auto* s = static_cast<Secondary*>(d);
                auto& list = s->shell->secondaries_;
                GtkShell* shell = s->shell;
                list.erase(std::remove_if(list.begin(), list.end(), [s](const auto& p) { return p.get() == s; }),
                           list.end());
                shell->secondaryClosed();
                return G_SOURCE_REMOVE;
            },
            secondary, nullptr);
    });
}

}  // namespace orvell
