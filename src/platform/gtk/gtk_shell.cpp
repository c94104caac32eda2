#include "platform/gtk/gtk_shell.h"

#include <libsoup/soup.h>
#include <sys/prctl.h>

#include <cstdio>

#include "app/window_rules.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_file_scheme.h"
#include "platform/gtk/gtk_web_context.h"

namespace orvell {

namespace {
// Cancellations and loads that turned into downloads are not failures the operator needs to see.
int errorCode(const GError* error) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return kCancelledCode;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return kCancelledCode;
    if (g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) return kCancelledCode;
    return error->code == kCancelledCode ? kCancelledCode - 1 : error->code;
}
}  // namespace

GtkShell::GtkShell(GtkApplication* app, KeyFileSettings& settings, MainQueue& queue, HostSetting server,
                   std::string trustCertPath)
    : app_(app),
      settings_(settings),
      queue_(queue),
      server_(std::move(server)),
      trustCertPath_(std::move(trustCertPath)) {}

GtkShell::~GtkShell() {
    // The engine's signals of every view name the shell: none may come after it went, however long the
    // engine holds a view.
    if (mainWeb_) g_signal_handlers_disconnect_by_data(mainWeb_->view(), this);
    for (const auto& s : secondaries_)
        if (s->web) g_signal_handlers_disconnect_by_data(s->web->view(), this);
    if (monitorsIdle_) g_source_remove(monitorsIdle_);
    if (GdkDisplay* display = monitorsWatched_ ? gdk_display_get_default() : nullptr)
        g_signal_handlers_disconnect_by_data(display, this);
}

void GtkShell::beginActivity() {
    // Wake timers on time: 1 ns of slack instead of the default 50 µs. Threads started later inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

WebHost* GtkShell::createMainWebView(const WebViewConfig& config) {
    WebKitWebContext* context = showContext();
    usePageExtension(context, pageExtensionFolder(), serverOrigin(server_));
    if (!trustCertPath_.empty()) {
        GError* error = nullptr;
        auto cert =
            GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(trustCertPath_.c_str(), &error));
        if (cert) {
            networkWatch_.start(context, cert.get(), server_.host);
        } else {
            g_error_free(error);
        }
    }

    registerFileScheme(context, delegate_);
    descriptors_ = std::make_shared<FileDescriptors>(delegate_);

    // The page's messages come through the page extension, which gives the bridge only to the main frame of a
    // server page: the engine's own message handlers would reach every frame, so none is registered.
    auto ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (config.userScript) {
        WebKitUserScript* script =
            webkit_user_script_new(config.userScript->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm.get(), script);
        webkit_user_script_unref(script);
    }

    auto held = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    WebKitSettings* settings = held.get();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, config.scriptsMayOpenWindows);
    webkit_settings_set_enable_developer_extras(settings, config.developerExtras);
    webkit_settings_set_enable_media_stream(settings, config.mediaStream);
    webkit_settings_set_media_playback_requires_user_gesture(settings, !config.autoplayWithoutUserAction);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A page that comes back from the engine's cache keeps its document and its frames without telling the
    // page extension, which would go on judging it by the page before it: every page comes back as a new
    // load instead. Secondary views take these settings too.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    std::string agent = webkit_settings_get_user_agent(settings);
    webkit_settings_set_user_agent(settings, (agent + " " + config.applicationName).c_str());
    if (config.noBackgroundThrottling) disableBackgroundThrottling(settings);

    auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(webkit_website_policies_new_with_policies(
        "autoplay", config.autoplayWithoutUserAction ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_DENY, nullptr));

    // Ours until the host takes its own reference below; the window's container takes another.
    auto made = GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm.get(), "settings",
                     settings, "website-policies", policies.get(), nullptr)));
    WebKitWebView* view = made.get();

    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkShell::onLoadFailed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessTerminated), this);
    connectUiDelegate(view);

    mainWeb_ = std::make_unique<GtkWebHost>(view, server_);
    made.reset();  // the host holds its own reference
    hookPosts(*mainWeb_);
    mainWeb_->onDocument = [this](bool serverPage) {
        if (auto d = delegate_.lock()) d->mainDocumentChanged(serverPage);
    };
    attachPageUi(view);
    downloads_ = std::make_unique<GtkDownloads>(
        context, GtkDownloads::Hooks{[this] { return mainWeb_ ? mainWeb_->view() : nullptr; },
                                     [this] { return dialogParent(); },
                                     [this](const std::string& description) {
                                         if (auto d = delegate_.lock()) d->downloadDidFail(description);
                                     },
                                     [this](const std::string& uri) {
                                         auto d = delegate_.lock();
                                         return d ? d->downloadWillBegin(uri) : DownloadStart::Refuse;
                                     }});
    mainWeb_->onLoadTimeout = [this] {
        // The start page did not answer in time: stop and say so, as a timed-out request would.
        webkit_web_view_stop_loading(mainWeb_->view());
        if (auto d = delegate_.lock()) d->showOffline(-1001, "The request timed out.");
    };
    return mainWeb_.get();
}

WindowControl* GtkShell::createMainWindow(WebHost* web, const MainWindowConfig& config) {
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    // A group of its own: the dialogs on the main window block it and nothing else.
    auto group = GObjectPtr<GtkWindowGroup>::adopt(gtk_window_group_new());
    gtk_window_group_add_window(group.get(), GTK_WINDOW(window));
    auto* host = static_cast<GtkWebHost*>(web);
    GtkWidget* view = GTK_WIDGET(host->view());
    // The window can never be smaller than the page's minimum.
    gtk_widget_set_size_request(view, config.minWidth, config.minHeight);
    gtk_container_add(GTK_CONTAINER(window), view);
    autosave_ = std::make_unique<FrameAutosave>(GTK_WINDOW(window), settings_, config.autosaveName, config.width,
                                                config.height);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    mainWindow_ = std::make_unique<GtkWindowControl>(GTK_WINDOW(window));
    // Keys that are not the program's own commands belong to the page: GTK's menu-bar key (F10) would move
    // the keyboard into the bar, and the next Return or Space for GO would choose a menu item instead.
    g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", nullptr, nullptr);
    // The menu bar is the operator's way to GO, the page's menus and the window list.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::onMainDelete), this);
    return mainWindow_.get();
}

gboolean GtkShell::onMainDelete(GtkWidget* window, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    if (self->autosave_) self->autosave_->saveNow();
    // Hidden, the main window's page keeps running and keeps getting its callbacks, and everything that
    // uses the window still finds it.
    if (mainWindowCloses(self->windowsNow()) == MainCloseAnswer::Hide) {
        gtk_widget_hide(window);
        return TRUE;
    }
    return FALSE;
}

WindowsNow GtkShell::windowsNow() const {
    WindowsNow now;
    now.mainVisible = !mainWindow_ || gtk_widget_get_visible(GTK_WIDGET(mainWindow_->window()));
    now.otherWindows = openSecondaries();
    return now;
}

std::size_t GtkShell::openSecondaries() const {
    std::size_t n = 0;
    for (const auto& s : secondaries_)
        if (s->window) ++n;
    return n;
}

void GtkShell::secondaryClosed() {
    if (lastWindowWent(windowsNow())) terminate();
}

ViewCommandAnswer GtkShell::viewCommandAnswer(GtkWindow* window, ViewCommand command) const {
    for (const auto& s : secondaries_)
        if (s->window && s->window->window() == window) return s->window->answer(command);
    return ViewCommandAnswer::Apply;
}

GtkWindow* GtkShell::dialogParent() {
    if (!mainWindow_) return nullptr;
    GtkWindow* window = mainWindow_->window();
    // A question must be seen: the main window comes back to carry it.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present(window);
    return window;
}

void GtkShell::activate() {
    if (mainWindow_) gtk_window_present(mainWindow_->window());
}

void GtkShell::terminate() { g_application_quit(G_APPLICATION(app_)); }

void GtkShell::openExternally(const std::string& uri) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::alert(const std::string& title, const std::string& text) {
    dialogs::show(dialogParent(), {"alert", title, text, {"확인"}});
}

void GtkShell::alertSheet(const std::string& text) {
    dialogs::show(dialogParent(), {"sheet", text, "", {"확인"}});
}

void GtkShell::ask(const Question& q, std::function<void(int)> answered) {
    dialogs::Spec spec{"ask", q.message, q.informative, q.buttons, GTK_MESSAGE_QUESTION};
    spec.unbidden = q.unbidden;
    if (questionWhen(windowsNow(), q.unbidden) == QuestionAnswer::PutOff) {
        // It counts as put off, and comes again at the next check.
        std::fprintf(stderr, "orvell: \"%s\" not shown while the main window is closed\n", q.message.c_str());
        if (answered) answered(-1);
        return;
    }
    dialogs::show(dialogParent(), spec, std::move(answered));
}

void GtkShell::attachPageUi(WebKitWebView* view) {
    if (!pageUi_)
        pageUi_ = std::make_unique<GtkPageUi>([this] { return dialogParent(); },
                                              [this](WebKitWebView* v) { return hostOf(v); });
    pageUi_->attach(view);
}

void GtkShell::hookPosts(GtkWebHost& host) {
    // Each view's messages are judged by that view's host; those that count go to the one dispatcher.
    host.onPost = [this](const std::string& handler, const std::string& json) {
        if (auto d = delegate_.lock()) d->userContentController(handler, json);
    };
    if (descriptors_)
        host.answerDescriptors = [descriptors = descriptors_](WebKitUserMessage* message, bool serverPage) {
            descriptors->answer(message, serverPage);
        };
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    auto delegate = self->delegate_.lock();
    if (!delegate) return FALSE;
    Policy policy = Policy::Allow;
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            std::optional<std::string> url;
            if (uri && *uri) url = uri;
            policy = delegate->decidePolicyForNavigationAction(url, false,
                                                               webkit_navigation_action_is_user_gesture(action));
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            bool canShow = webkit_response_policy_decision_is_mime_type_supported(response_decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
            std::optional<std::string> disposition;
            if (SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr) {
                if (const char* v = soup_message_headers_get_one(headers, "Content-Disposition")) disposition = v;
            }
            policy = delegate->decidePolicyForNavigationResponse(canShow, disposition);
        } else {
            return FALSE;
        }
    } catch (...) {
        policy = Policy::Cancel;
    }
    switch (policy) {
        case Policy::Allow: webkit_policy_decision_use(decision); break;
        case Policy::Cancel: webkit_policy_decision_ignore(decision); break;
        case Policy::Download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
}

void GtkShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->mainWeb_) self->mainWeb_->loadSettled();
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The engine also reports "finished" after a failed load; that one is not a finished navigation.
    if (self->loadFailed_) {
        self->loadFailed_ = false;
        return;
    }
    if (auto delegate = self->delegate_.lock()) {
        try {
            delegate->didFinishNavigation();
        } catch (...) {
        }
    }
}

gboolean GtkShell::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    if (self->mainWeb_) self->mainWeb_->loadSettled();
    self->loadFailed_ = true;
    auto delegate = self->delegate_.lock();
    if (!delegate || !error) return FALSE;
    int code = errorCode(error);
    if (code == kCancelledCode) return TRUE;
    try {
        delegate->didFailNavigation(code, error->message ? error->message : "");
    } catch (...) {
    }
    return TRUE;
}

void GtkShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) noexcept {
    auto* self = static_cast<GtkShell*>(data);
    // The program never ends a web process itself; one that ends on request is not replaced.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (self->mainWeb_) self->mainWeb_->loadSettled();
    self->loadFailed_ = false;
    auto delegate = self->delegate_.lock();
    if (!delegate) return;
    const char* text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "The web process used too much memory."
                                                                          : "The web process crashed.";
    try {
        delegate->webProcessTerminated(text);
    } catch (...) {
    }
}

}  // namespace orvell
