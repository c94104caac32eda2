#pragma once
// The owner of everything the program shows and runs: main window and web view, services, secondary
// windows, menus and the page bridge. Lives on the main thread; created once as a shared object.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_values.h"
#include "bridge/dispatcher.h"
#include "bridge/main_queue.h"
#include "bridge/ports.h"
#include "bridge/url.h"
#include "files/open_keys.h"
#include "platform/shell.h"
#include "web/navigation.h"
#include "web/new_windows.h"

namespace orvell {

struct Services {
    MidiPort* midi = nullptr;
    UdpPort* udp = nullptr;
    ArtPort* art = nullptr;
    AudioPort* audioIn = nullptr;
    VideoDevices* video = nullptr;
    MicPermission* mic = nullptr;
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

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(LaunchValues values, Shell& shell, System& system, MainQueue& queue, Services services,
                std::optional<std::string> midiShimResource);

    // Application events.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // Web engine callbacks of the main web view.
    void userContentController(std::string_view handler, std::string_view bodyJson, std::string_view senderUri);
    Policy decidePolicyForNavigationAction(const std::optional<std::string>& url, bool shouldDownload);
    Policy decidePolicyForNavigationResponse(bool canShowMimeType, const std::optional<std::string>& disposition);
    void didFinishNavigation();
    void didFailNavigation(int code, const std::string& description);
    void showOffline(int code, const std::string& description);
    void runTest();
    // The same message check for web views that share their handlers: the engine does not say which of
    // them posted, so a message counts only when every one of them shows a page of the own server
    // (`originAddresses`: the address whose origin each one's page has).
    void userContentController(std::string_view handler, std::string_view bodyJson,
                               const std::vector<std::string>& originAddresses);

    // New windows (web engine UI callbacks of every web view; the main one and those made here).
    // Decides a page's request for a new window and does what needs no new web view; for Panel and Stage
    // the platform makes a web view related to the requester and hands it to openPanel / openStage.
    NewWindowRoute createWebView(WebHost* requester, const std::optional<std::string>& url);
    WindowControl* openPanel(WebHost* web, const WindowFeatures& features, const std::string& title);
    WindowControl* openStage(WebHost* web, const WindowFeatures& features);
    // The page in `web` called window.close().
    void webViewDidClose(WebHost* web);
    // The user or the system is closing a secondary window.
    void windowWillClose(WindowControl* window);

    // Work of later parts, reached through these hooks once they exist.
    std::function<void()> doUpdate;
    std::function<void(bool quiet)> checkUpdate;
    std::function<void(bool on)> setAwake;
    std::function<void()> releaseAwake;
    std::function<void(int attempt)> deliverOpen;
    std::function<void()> buildMenu;

    const LaunchValues& values() const { return values_; }
    Dispatcher& dispatcher() { return dispatcher_; }

    // Members (main thread only).
    WindowControl* window = nullptr;
    WebHost* web = nullptr;
    bool keepAwake = true;
    std::uint32_t sleepID = 0;
    bool lastFailed = false;
    OpenKeys openKeys;
    std::vector<StageEntry> stageWins;
    nlohmann::json webMenus = nlohmann::json::array();
    bool updating = false;
    bool tested = false;

private:
    void wireServices();

    LaunchValues values_;
    HostSetting server_;
    Shell& shell_;
    System& system_;
    MainQueue& queue_;
    Services services_;
    std::optional<std::string> midiShimResource_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Dispatcher dispatcher_;
};

}  // namespace orvell
