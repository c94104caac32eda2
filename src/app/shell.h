#pragma once
// What the owner object asks of the desktop: windows, the web engine, the process. The GTK realisation is
// in platform/gtk; unit tests use a recording fake.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ports.h"
#include "bridge/web_host.h"
#include "files/text_file.h"
#include "web/new_windows.h"

namespace orvell {

using Environment = std::map<std::string, std::string>;

struct WebViewConfig {
    std::optional<std::string> userScript;                     // injected at document start, top frame only
    std::vector<std::string> handlers;                         // message handler names, in order
    std::string applicationName;                               // appended to the user agent
    bool autoplayWithoutUserAction = true;
    bool scriptsMayOpenWindows = true;
    bool developerExtras = true;
    bool mediaStream = true;
    bool noBackgroundThrottling = true;                        // keep timers running when hidden
};

struct MainWindowConfig {
    int width = 1400;
    int height = 900;
    int minWidth = 700;
    int minHeight = 480;
    std::string title = "Orvell";
    std::string autosaveName = "cue-main";
};

class Shell {
public:
    virtual ~Shell() = default;
    // Raise the process's timing priority for the rest of its life (timer slack, no throttling).
    virtual void beginActivity() = 0;
    virtual WebHost* createMainWebView(const WebViewConfig& config) = 0;
    // Creates, fills with the web view, places (centred or as saved under the autosave name) and shows.
    virtual WindowControl* createMainWindow(WebHost* web, const MainWindowConfig& config) = 0;
    virtual void activate() = 0;
    virtual void terminate() = 0;
    // Hand an address to the system's default handler; the outcome is not looked at.
    virtual void openExternally(const std::string& uri) = 0;

    // Alerts on the main window, texts shown as given. None of them waits for its answer: the main queue,
    // and with it every device's traffic to the pages, goes on while one is up.
    // Application-modal with one default button; returns at once.
    virtual void alert(const std::string& title, const std::string& text) = 0;
    // One button "확인", attached to the main window; returns at once, the button only closes it.
    virtual void alertSheet(const std::string& text) = 0;
    // A question with `buttons` in order. Returns at once; `answered` (may be empty) gets the index of the
    // button chosen, or -1 when the question was closed otherwise (Escape, the window manager), later on the
    // main thread.
    struct Question {
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        // Raised by the program on its own, not by something the operator just did: it takes no keyboard
        // focus, leaves every window usable, and has no default button, so that keys meant for the show
        // (Return, Space) never answer it. Otherwise it is application-modal and the first button is the
        // default.
        bool unbidden = false;
    };
    virtual void ask(const Question& question, std::function<void(int)> answered) = 0;

    // Secondary windows.
    // The monitors as they are now, in the platform's order (asked afresh each time: they come and go).
    virtual MonitorLayout monitors() = 0;
    // Puts `web` (a web view the platform made for a page's new-window request) into a new window made as
    // `spec` says and shows it. The window reports its closing to the owner until close() is called on it.
    virtual WindowControl* createSecondaryWindow(WebHost* web, const SecondaryWindowSpec& spec) = 0;
};

class System {
public:
    virtual ~System() = default;
    virtual Environment environment() = 0;
    // The bundle folder (the folder that holds the executable).
    virtual std::string bundlePath() = 0;
    virtual bool exists(const std::string& path) = 0;
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Start a program detached from this process (its own session); false when it could not start.
    virtual bool spawnDetached(const std::vector<std::string>& argv) = 0;
    // Whole file as bytes; absent when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string& path) = 0;
    virtual void writeFileAtomic(const std::string& path, const std::string& text) = 0;
};


}  // namespace orvell
