#pragma once
// The desktop side of the program on GTK 3 and WebKitGTK: creates the main web view and window for the
// owner and turns the engine's signals into calls on it. It decides nothing itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "bridge/url.h"
#include "platform/gtk/gtk_downloads.h"
#include "platform/gtk/gtk_page_ui.h"
#include "platform/gtk/gtk_stage_window.h"
#include "platform/gtk/gtk_web_host.h"
#include "platform/gtk/gtk_window.h"
#include "platform/settings/key_file_settings.h"
#include "platform/shell.h"

namespace orvell {

class GtkShell final : public Shell {
public:
    GtkShell(GtkApplication* app, KeyFileSettings& settings, HostSetting server, std::string trustCertPath);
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

private:
    // A web view made for a page's new-window request, from its creation until it is let go.
    struct Secondary {
        GtkShell* shell = nullptr;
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
    // Hands the messages of `host`'s view that count to the owner.
    void hookPosts(GtkWebHost& host);
    static gboolean onMainDelete(GtkWidget* window, GdkEvent*, gpointer self) noexcept;
    std::size_t openSecondaries() const;
    // A secondary window went: with the main window hidden, the last one ends the program.
    void secondaryClosed();
    // The window dialogs belong to: the main window, shown again when it was hidden.
    GtkWindow* dialogParent();
    // Lets go of a secondary web view once the scripts already sent to it ran.
    void release(Secondary* secondary);

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer) noexcept;
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) noexcept;
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) noexcept;

    GtkApplication* app_;
    KeyFileSettings& settings_;
    HostSetting server_;
    std::string trustCertPath_;
    std::weak_ptr<AppDelegate> delegate_;
    std::unique_ptr<GtkWebHost> mainWeb_;
    std::unique_ptr<GtkWindowControl> mainWindow_;
    std::unique_ptr<FrameAutosave> autosave_;
    std::unique_ptr<GtkPageUi> pageUi_;
    std::unique_ptr<GtkDownloads> downloads_;
    bool loadFailed_ = false;
    std::vector<std::unique_ptr<Secondary>> secondaries_;
};

class PosixSystem final : public System {
public:
    explicit PosixSystem(std::string bundlePath) : bundlePath_(std::move(bundlePath)) {}
    Environment environment() override;
    std::string bundlePath() override { return bundlePath_; }
    bool exists(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool spawnDetached(const std::vector<std::string>& argv) override;
    std::optional<std::string> readFile(const std::string& path) override { return readWholeFile(path); }
    void writeFileAtomic(const std::string& path, const std::string& text) override { writeTextAtomic(path, text); }

private:
    std::string bundlePath_;
};

}  // namespace orvell
