#pragma once
// The owner of everything the program shows and runs: main window and web view, services, secondary
// windows, menus and the page bridge. Lives on the main thread; created once as a shared object.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_values.h"
#include "app/owner_work.h"
#include "app/shell.h"
#include "router/dispatcher.h"
#include "bridge/main_queue.h"
#include "bridge/ports.h"
#include "bridge/url.h"
#include "files/file_system.h"
#include "files/open_delivery.h"
#include "files/open_keys.h"
#include "files/worker.h"
#include "web/downloads.h"
#include "web/navigation.h"
#include "web/new_windows.h"
#include "web/stage_monitors.h"

namespace orvell {

struct Services {
    MidiPort* midi = nullptr;
    UdpPort* udp = nullptr;
    ArtPort* art = nullptr;
    AudioPort* audioIn = nullptr;
    VideoDevices* video = nullptr;
    MicPermission* mic = nullptr;
    FileSystem* files = nullptr;     // opened files are described through it (POSIX when null)
    Worker* fileWorker = nullptr;    // where that description runs (the main thread when null)
};

// Which update task launch schedules: the install after 2 s when ONDIX_UPDATE_NOW is exactly "1",
// otherwise the quiet check after 8 s.
struct UpdatePlan {
    bool installNow = false;
    double delaySeconds = 8.0;
};
UpdatePlan planUpdate(const Environment& env);

inline constexpr const char* kUserAgentPrefix = "Version/18.0 Safari/605.1.15 Vantiro/";
inline constexpr double kStartTimeoutSeconds = 60.0;
// A web process that dies is replaced at once, but not more than this often within kRestartWindowSeconds:
// a page that kills its process on every load would otherwise loop for ever.
inline constexpr std::size_t kMaxRestarts = 3;
inline constexpr int kWebProcessGoneCode = -1005;
inline constexpr double kRestartWindowSeconds = 60.0;

// Its members (private, main thread only) change only through its own methods: the menu commands, the
// updater and the op router ask through them. The work it starts but does not do comes through the OwnerWork
// given at construction.
class AppDelegate : public std::enable_shared_from_this<AppDelegate>, private PageMenus {
public:
    AppDelegate(LaunchValues values, Shell& shell, System& system, MainQueue& queue, Services services,
                std::optional<std::string> midiShimResource, OwnerWork work = {});

    // Application events.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // A page's message. Only messages that count reach this: posted by the main frame of a page of the server
    // in one of the program's web views (the platform's page extension tells frames and documents apart).
    void userContentController(std::string_view handler, std::string_view bodyJson);
    // Web engine callbacks of the main web view.
    Policy decidePolicyForNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                           bool userGesture = false);
    Policy decidePolicyForNavigationResponse(bool canShowMimeType, const std::optional<std::string>& disposition);
    void didFinishNavigation();
    void didFailNavigation(int code, const std::string& description);
    void showOffline(int code, const std::string& description);
    // The main web view's web process ended by itself (a crash, the memory limit); `reason` says which.
    void webProcessTerminated(const std::string& reason);
    // A download of the main web view failed (also when it was cancelled): tell the operator.
    void downloadDidFail(const std::string& description);
    // A download of `uri` begins in the main web view: refused, asked, or asked without the keyboard, by
    // whether the operator's action in the show page's own frame led to it.
    DownloadStart downloadWillBegin(const std::string& uri);
    void runTest();
    // The main web view committed another document; `serverPage` says whether it is a page of the server.
    // Leaving the server stops the page's captures (nobody of the server would hear them); coming back lets
    // opened files waiting for it go.
    void mainDocumentChanged(bool serverPage);

    // New windows (web engine UI callbacks of every web view; the main one and those made here).
    // Decides a page's request for a new window and does what needs no new web view; for Panel and Stage
    // the platform makes a web view related to the requester and hands it to openPanel / openStage.
    NewWindowRoute createWebView(WebHost* requester, const std::optional<std::string>& url, bool userGesture = false);
    WindowControl* openPanel(WebHost* web, const WindowFeatures& features, const std::string& title);
    WindowControl* openStage(WebHost* web, const WindowFeatures& features);
    // The page in `web` called window.close().
    void webViewDidClose(WebHost* web);
    // The user or the system is closing a secondary window.
    void windowWillClose(WindowControl* window);
    // Monitors came or went: covering stage windows whose monitor went leave the screen, and cover it again
    // when it is back.
    void monitorsChanged();

    // Files handed over by the system (first launch, later launches, the desktop): native files join the
    // queue, the main window comes to the front, a delivery attempt starts.
    void openURLs(const std::vector<std::string>& uris);
    // The opened file behind a streaming address, for a web view showing `viewUri`; absent for an unknown
    // key, another form of address, or a web view that does not show a page of the own server.
    std::optional<OpenedFile> fileForAddress(std::string_view uri, std::string_view viewUri) const;
    bool fileSenderAllowed(std::string_view viewUri) const { return senderAllowed(viewUri, server_); }
    // The only page origin that may read streaming addresses.
    std::string fileOrigin() const { return "https://" + values_.HOST; }

    // Work of other parts, handed to the collaborators given at construction.
    void doUpdate();
    void checkUpdate(bool quiet);
    void setAwake(bool on);
    void releaseAwake();
    void buildMenu();
    // A delivery attempt of the opened files waiting (see OpenDelivery).
    void deliverOpen(int attempt);

    const LaunchValues& values() const { return values_; }
    Dispatcher& dispatcher() { return dispatcher_; }

    // The main window and its web view, null until launch has made them.
    WindowControl* mainWindow() const { return window; }
    WebHost* mainWeb() const { return web; }
    // Launch gives the owner the views the shell made; tests give it fakes.
    void setMainViews(WebHost* mainWeb, WindowControl* mainWindow);

    // Keep-awake: the operator's setting, and the cookie of the assertion held for it (0 for none).
    bool keepsAwake() const { return keepAwake; }
    void setKeepAwake(bool on) { keepAwake = on; }
    std::uint32_t heldSleepID() const { return sleepID; }
    void setSleepID(std::uint32_t cookie) { sleepID = cookie; }

    // One install at a time: beginUpdate() is false while one runs; endUpdate() when it failed.
    bool isUpdating() const { return updating; }
    bool beginUpdate();
    void endUpdate() { updating = false; }

    // The menus the page defined (the "menu" op), as it posted them.
    const nlohmann::json& pageMenus() const { return webMenus; }
    // Panels, play bars and stage windows, in the order they opened.
    const std::vector<StageEntry>& stageWindows() const { return stageWins; }
    // The main web view shows the offline page for a failed load.
    bool lastLoadFailed() const { return lastFailed; }
    // The self-test script was found and is scheduled (it runs once).
    bool selfTestArmed() const { return tested; }

    // Opened files: the keys handed to pages, and their delivery (pendingOpen, openBusy, the chain). Each
    // keeps its own state; the owner holds them.
    OpenKeys openKeys;
    OpenDelivery openDelivery;

private:
    void menusDefined(nlohmann::json defs) override;
    BridgeTargets bridgeTargets();
    void wireServices();
    // The monitor showing most of the main window; absent when it shows on none.
    std::optional<int> mainMonitor(const MonitorLayout& layout) const;
    // The monitors the secondary windows other than `except` are on.
    std::vector<int> usedMonitors(const MonitorLayout& layout, const WindowControl* except) const;
    // The monitor `window` covers as a stage window (given when it was made, or again on its monitor's
    // return), wherever the desktop has it now; absent for any other window and while its monitor is away.
    std::optional<int> coverMonitorOf(const MonitorLayout& layout, const WindowControl* window) const;

    // Members (main thread only).
    WindowControl* window = nullptr;
    WebHost* web = nullptr;
    bool keepAwake = true;
    std::uint32_t sleepID = 0;
    bool lastFailed = false;
    std::vector<StageEntry> stageWins;
    nlohmann::json webMenus = nlohmann::json::array();
    bool updating = false;
    bool tested = false;

    LaunchValues values_;
    HostSetting server_;
    Shell& shell_;
    System& system_;
    MainQueue& queue_;
    Services services_;
    OwnerWork work_;
    std::optional<std::string> midiShimResource_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::deque<double> restarts_;  // when the web process was last replaced, oldest first
    // The main web view's latest navigations, newest last: each address and whether the operator's action
    // in the show page's own frame started it (a download names the address it came from).
    std::deque<std::pair<std::string, bool>> recentNavigations_;
    bool offlineLoading_ = false;  // the offline page is being put up; its own finished load is not a page
    Dispatcher dispatcher_;
    // The stage windows made to cover a monitor: which one, and whether they cover it now.
    struct Covering {
        MonitorIdentity monitor;
        bool covering = true;
    };
    std::map<const WindowControl*, Covering> covering_;
    bool monitorsRecheck_ = false;  // a look again is scheduled
};

}  // namespace orvell
