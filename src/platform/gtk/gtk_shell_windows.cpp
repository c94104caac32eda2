// The shell's secondary windows: the engine's UI signals of every web view (new-window requests and
// window.close), the web views made for pages' new-window requests, the windows they are shown in and how
// they are let go.
#include <algorithm>

#include "platform/gtk/gtk_shell.h"

namespace orvell {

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
        secondary->id = ++self->lastSecondary_;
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
        // On X11 the model is the output's name (the connector), which a monitor plugged in again keeps.
        const char* model = gdk_monitor_get_model(monitor);
        layout.names.push_back(model ? model : "");
        if (monitor == primary) layout.primary = i;
    }
    return layout;
}

WindowControl* GtkShell::createSecondaryWindow(WebHost* web, const SecondaryWindowSpec& spec) {
    Secondary* secondary = nullptr;
    for (auto& s : secondaries_)
        if (s->web.get() == web) secondary = s.get();
    if (!secondary || secondary->window) return nullptr;
    if (spec.coverMonitor) watchMonitors();
    secondary->window = std::make_unique<StageWindow>(app_, secondary->web->view(), spec);
    secondary->window->onUserClose = [this](StageWindow* window) {
        if (auto delegate = delegate_.lock()) delegate->windowWillClose(window);
    };
    secondary->window->onGone = [this](StageWindow* window) {
        if (Secondary* s = secondaryOf(window)) release(s);
    };
    return secondary->window.get();
}

void GtkShell::watchMonitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (monitorsWatched_ || !display) return;
    monitorsWatched_ = true;
    g_signal_connect(display, "monitor-added", G_CALLBACK(&GtkShell::onMonitorsChanged), this);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(&GtkShell::onMonitorsChanged), this);
}

void GtkShell::onMonitorsChanged(GdkDisplay*, GdkMonitor*, gpointer data) noexcept {
    // Once the display's list settled (one output off can remove and add several monitors), at the
    // highest priority: the window manager is already moving the covering windows of a monitor that went.
    auto* self = static_cast<GtkShell*>(data);
    if (self->monitorsIdle_) return;
    self->monitorsIdle_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer d) noexcept -> gboolean {
            auto* shell = static_cast<GtkShell*>(d);
            shell->monitorsIdle_ = 0;
            if (auto delegate = shell->delegate_.lock()) {
                try {
                    delegate->monitorsChanged();
                } catch (...) {
                }
            }
            return G_SOURCE_REMOVE;
        },
        self, nullptr);
}

void GtkShell::release(Secondary* secondary) {
    // Scripts run in the order they were sent: once this one answers, the close script sent on the way out
    // has run, and the web view can go. The answer and the task after it find the window again by its
    // number: either may come after the shell let it go, or after the shell itself went.
    std::weak_ptr<int> alive = alive_;
    secondary->web->evaluate("0", [this, alive, id = secondary->id](const ScriptResult&) {
        if (alive.expired()) return;
        // Deferred: the engine is still inside this completion's web view.
        queue_.post([this, alive, id] {
            if (alive.expired()) return;
            std::erase_if(secondaries_, [id](const auto& s) { return s->id == id; });
            secondaryClosed();
        });
    });
}

GtkShell::Secondary::~Secondary() {
    if (!web) return;
    WebKitWebView* view = web->view();
    if (geometryId) g_signal_handler_disconnect(webkit_web_view_get_window_properties(view), geometryId);
    g_signal_handlers_disconnect_by_data(view, this);
}

}  // namespace orvell
