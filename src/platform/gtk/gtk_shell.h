#pragma once
// The desktop side of the program on GTK 3 and WebKitGTK: creates the main web view and window for the
// owner and turns the engine's signals into calls on it. It decides nothing itself: the owner and the window
// rules (app/window_rules.h) do. The main view, the main window, questions and the engine's navigation
// signals are in gtk_shell.cpp; the windows pages open, in gtk_shell_windows.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/window_rules.h"
#include "bridge/main_queue.h"
#include "bridge/url.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_downloads.h"
#include "platform/gtk/gtk_file_scheme.h"
#include "platform/gtk/gtk_page_ui.h"
#include "platform/gtk/gtk_stage_window.h"
#include "platform/gtk/gtk_web_host.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/network_process_watch.h"
#include "platform/settings/key_file_settings.h"
#include "app/shell.h"

namespace orvell {

class GtkShell final : public Shell {
public:
    GtkShell(GtkApplication* app, KeyFileSettings& settings, MainQueue& queue, HostSetting server,
             std::string trustCertPath);
    ~GtkShell() override;

    void setDelegate(std::weak_ptr<AppDelegate> delegate) { delegate_ = std::move(delegate); }

    void beginActivity() override;
    WebHost* createMainWebView(const WebViewConfig& config) override;
    WindowControl* createMainWindow(WebHost* web, const MainWindowConfig& config) override;
    void activate() override;
    void terminate() override;
    void openExternally(const std::string& uri) override;
    void alert(const std::string& title, const std::string& text) override;
    void alertSheet(const std::string& text) override;
    void ask(const Question& question, std::function<void(int)> answered) override;
    MonitorLayout monitors() override;
    WindowControl* createSecondaryWindow(WebHost* web, const SecondaryWindowSpec& spec) override;

    // Dialogs, file inputs and capture requests of `view` open on the main window. Every web view of the
    // program is attached (the main one when it is made).
    void attachPageUi(WebKitWebView* view);
    // How `window` answers the operator's full-screen and minimise commands: a stage window says; any
    // other window of the program takes them.
    ViewCommandAnswer viewCommandAnswer(GtkWindow* window, ViewCommand command) const;

private:
    // A web view made for a page's new-window request, from its creation until it is let go.
    struct Secondary {
        Secondary() = default;
        Secondary(const Secondary&) = delete;
        Secondary& operator=(const Secondary&) = delete;
        // Its view's handlers that name it go with it, whoever holds the view longer.
        ~Secondary();
        GtkShell* shell = nullptr;
        std::uint64_t id = 0;  // names it in callbacks that may come after it went
        std::unique_ptr<GtkWebHost> web;
        NewWindowRoute route;
        Rect openerFrame;
        std::optional<Rect> openerArea;
        std::vector<Rect> geometryChanges;  // how the engine passes the window features
        gulong geometryId = 0;
        std::unique_ptr<StageWindow> window;
    };
    static GtkWidget* onCreate(WebKitWebView* requester, WebKitNavigationAction* action, gpointer shell) noexcept;
    static void onReadyToShow(WebKitWebView*, gpointer secondary) noexcept;
    static void onClose(WebKitWebView* view, gpointer shell) noexcept;
    static void onGeometry(GObject* properties, GParamSpec*, gpointer secondary) noexcept;
    void connectUiDelegate(WebKitWebView* view);
    // Every web view made for a page's new-window request is set up here and only here: related to the web
    // view that asked (same web process, user scripts, message handlers and settings, so window.opener and
    // the page's window.open result work), with the shell as its UI delegate (further pop-ups,
    // window.close, page dialogs and permission requests). It gets no navigation policy, offline page or
    // downloads of its own.
    WebKitWebView* setUpSecondaryWebView(WebKitWebView* requester);
    WebHost* hostOf(WebKitWebView* view);
    Secondary* secondaryOf(const WindowControl* window);
    // Hands the messages of `host`'s view that count to the owner, and its page process's questions for
    // descriptors to the shell's FileDescriptors.
    void hookPosts(GtkWebHost& host);
    static gboolean onMainDelete(GtkWidget* window, GdkEvent*, gpointer self) noexcept;
    std::size_t openSecondaries() const;
    // The windows as the window rules (app/window_rules.h) see them.
    WindowsNow windowsNow() const;
    // A secondary window went: with the main window hidden, the last one ends the program.
    void secondaryClosed();
    // The window dialogs belong to: the main window, shown again when it was hidden.
    GtkWindow* dialogParent();
    // Lets go of a secondary web view once the scripts already sent to it ran.
    void release(Secondary* secondary);
    // Monitors that come and go are told to the owner (covering stage windows follow their monitor).
    void watchMonitors();
    static void onMonitorsChanged(GdkDisplay*, GdkMonitor*, gpointer shell) noexcept;
    bool monitorsWatched_ = false;
    guint monitorsIdle_ = 0;

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer) noexcept;
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) noexcept;
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) noexcept;

    GtkApplication* app_;
    KeyFileSettings& settings_;
    MainQueue& queue_;
    HostSetting server_;
    std::string trustCertPath_;
    NetworkProcessWatch networkWatch_;
    std::weak_ptr<AppDelegate> delegate_;
    std::unique_ptr<GtkWebHost> mainWeb_;
    std::unique_ptr<GtkWindowControl> mainWindow_;
    std::unique_ptr<FrameAutosave> autosave_;
    std::unique_ptr<GtkPageUi> pageUi_;
    std::unique_ptr<GtkDownloads> downloads_;
    std::shared_ptr<FileDescriptors> descriptors_;  // every web host holds it too
    bool loadFailed_ = false;
    std::vector<std::unique_ptr<Secondary>> secondaries_;
    std::uint64_t lastSecondary_ = 0;
    // Expires with the shell: completions and tasks that outlive it do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace orvell
