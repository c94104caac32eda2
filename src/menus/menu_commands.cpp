/*
 * Turns a chosen command into calls on the window host, the shell or the main web view, and gives
 * the host its menu bar and open-window list. The class holds nothing but references, so the
 * objects passed in must outlive it; the keep-awake setting and the cookie of the running
 * inhibition live in the AppDelegate. attach() has to run before buildMenu(), or the keep-awake
 * check mark is built from a setting that has not been loaded. The page commands look up the main
 * web view on each call and do nothing while there is none.
 */
#include "menus/menu_commands.h"

#include <algorithm>

#include "bridge/callbacks.h"
#include "bridge/loop_timing.h"

namespace orvell {

// The limits can shorten a step, so in and out do not always cancel: 1.95 goes up to 2.0, then
// down to 1.9.
double zoomedIn(double factor) { return std::min(factor + kZoomStep, kZoomMax); }
double zoomedOut(double factor) { return std::max(factor - kZoomStep, kZoomMin); }

bool storedKeepAwake(const Preferences& prefs) { return prefs.boolValue(kKeepAwakeKey).value_or(true); }

MenuCommands::MenuCommands(AppDelegate& app, Shell& shell, MenuHost& host, Inhibitor& inhibitor,
                           Preferences& prefs)
    : app_(app), shell_(shell), host_(host), inhibitor_(inhibitor), prefs_(prefs) {}

// Loads the setting only; no inhibition starts until setAwake() is called.
void MenuCommands::attach() {
    app_.setKeepAwake(storedKeepAwake(prefs_));
}

void MenuCommands::buildMenu() {
    loop_timing::Scope timing("menu", "install");
    host_.install(buildMenuBar(app_.values().VERSION, app_.keepsAwake(), app_.pageMenus()), windowList());
}

// A held id of 0 means that no inhibition is running. Repeated calls with the same value therefore
// neither take a second cookie nor end one twice.
void MenuCommands::setAwake(bool on) {
    if (on) {
        if (app_.heldSleepID() != 0) return;
        // A failure leaves 0 behind, so that a later call tries again.
        app_.setSleepID(inhibitor_.inhibit(kAwakeReason));
    } else if (app_.heldSleepID() != 0) {
        inhibitor_.uninhibit(app_.heldSleepID());
        app_.setSleepID(0);
    }
}

// The setting is flipped first because the three steps after it read the new value back. The check
// mark shows the setting, so it stays on even when inhibit() returned 0.
void MenuCommands::toggleAwake() {
    app_.setKeepAwake(!app_.keepsAwake());
    prefs_.setBool(kKeepAwakeKey, app_.keepsAwake());
    setAwake(app_.keepsAwake());
    host_.setChecked("keep-awake", app_.keepsAwake());
}

// Ends the inhibition but leaves the setting and its stored value as they are, unlike
// toggleAwake().
void MenuCommands::releaseAwake() {
    if (app_.heldSleepID() == 0) return;
    inhibitor_.uninhibit(app_.heldSleepID());
    app_.setSleepID(0);
}

std::vector<MenuItem> MenuCommands::windowList() const {
    std::vector<std::string> titles;
    if (auto* window = app_.mainWindow()) titles.push_back(window->title());
    for (const auto& entry : app_.stageWindows())
        if (entry.window) titles.push_back(entry.window->title());
    return windowListItems(titles);
}

void MenuCommands::windowsChanged() { host_.setWindowList(windowList()); }

// commandId matters only to WebMenu and windowIndex only to RaiseWindow; the other commands ignore
// both.
void MenuCommands::perform(Command command, const std::optional<std::string>& commandId, int windowIndex) {
    switch (command) {
        case Command::None: break;
        case Command::About: host_.showAbout(app_.values().VERSION, std::to_string(app_.values().BUILD)); break;
        case Command::CheckUpdate:
            app_.checkUpdate(false);
            break;
        case Command::ToggleAwake: toggleAwake(); break;
        case Command::Hide: host_.hideAll(); break;
        case Command::Quit: shell_.terminate(); break;
        case Command::Cut: host_.edit(EditCommand::Cut); break;
        case Command::Copy: host_.edit(EditCommand::Copy); break;
        case Command::Paste: host_.edit(EditCommand::Paste); break;
        case Command::SelectAll: host_.edit(EditCommand::SelectAll); break;
        case Command::ReloadPage: reloadPage(); break;
        case Command::GoHome: goHome(); break;
        case Command::ZoomIn: zoomIn(); break;
        case Command::ZoomOut: zoomOut(); break;
        case Command::ZoomReset: zoomReset(); break;
        case Command::OpenInBrowser: openInBrowser(); break;
        case Command::FullScreen: host_.toggleFullScreen(); break;
        case Command::Minimize: host_.minimizeActive(); break;
        case Command::WebMenu: webMenu(commandId); break;
        case Command::ShowInspector: showInspector(); break;
        case Command::RaiseWindow: {
            // The list may be older than the windows: an index that no longer names a window does nothing.
            if (windowIndex == 0) {
                // The main window is looked up again here and may be gone by now.
                if (auto* window = app_.mainWindow()) window->present();
            } else if (windowIndex > 0 && static_cast<std::size_t>(windowIndex) <= app_.stageWindows().size()) {
                // Stage windows count from 1, so index 2 raises stageWindows()[1]. The test for a
                // positive index comes before the cast, which would turn the default of -1 into a
                // huge number.
                if (auto* w = app_.stageWindows()[static_cast<std::size_t>(windowIndex) - 1].window) w->present();
            }
            break;
        }
    }
}

void MenuCommands::reloadPage() {
    WebHost* web = app_.mainWeb();
    if (!web) return;
    // Never just re-show the offline page: after a failure, go back to the real start address.
    if (app_.lastLoadFailed() || web->currentUri().empty()) {
        web->loadRequest(app_.values().START, kStartTimeoutSeconds);
        return;
    }
    web->reload();
}

void MenuCommands::goHome() {
    if (WebHost* web = app_.mainWeb()) web->loadRequest(app_.values().START, kStartTimeoutSeconds);
}

// The step starts from the zoom the view reports, so no separate factor has to be kept in line
// with it.
void MenuCommands::zoomIn() {
    if (WebHost* web = app_.mainWeb()) web->setPageZoom(zoomedIn(web->pageZoom()));
}

void MenuCommands::zoomOut() {
    if (WebHost* web = app_.mainWeb()) web->setPageZoom(zoomedOut(web->pageZoom()));
}

void MenuCommands::zoomReset() {
    if (WebHost* web = app_.mainWeb()) web->setPageZoom(1.0);
}

void MenuCommands::openInBrowser() {
    WebHost* web = app_.mainWeb();
    if (!web) return;
    std::string uri = web->currentUri();
    shell_.openExternally(uri.empty() ? app_.values().START : uri);
}

void MenuCommands::showInspector() { host_.showInspector(); }

// A page item whose "id" is missing or not a string arrives without a commandId and does nothing;
// an empty string still counts as an id and is run.
void MenuCommands::webMenu(const std::optional<std::string>& commandId) {
    WebHost* web = app_.mainWeb();
    if (!commandId || !web) return;
    web->evaluate(menuRunCall(*commandId));
}

}  // namespace orvell
