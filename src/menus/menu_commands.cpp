/*
 * Carries out the commands of the menu bar and keeps the state behind them in the shared app
 * object. Once attach() has set the hooks, the app calls back in to build the bar or change the
 * keep-awake inhibition, and the menu host sends chosen items to perform(), which hands each to a
 * method here, the shell or the host. The bar is built from the app's current values each time, so
 * those must be up to date before buildMenu() runs.
 */
#include "menus/menu_commands.h"

#include <algorithm>

#include "bridge/callbacks.h"
#include "bridge/loop_timing.h"

namespace orvell {

// The limit applies after the step: 1.95 becomes 2.05 and is cut to 2.0, and at 2.0 a further step
// changes nothing.
double zoomedIn(double factor) { return std::min(factor + kZoomStep, kZoomMax); }
double zoomedOut(double factor) { return std::max(factor - kZoomStep, kZoomMin); }

bool storedKeepAwake(const Preferences& prefs) { return prefs.boolValue(kKeepAwakeKey).value_or(true); }

// Only binds references, so all five objects must outlive this one. No hook is set until attach()
// is called.
MenuCommands::MenuCommands(AppDelegate& app, Shell& shell, MenuHost& host, Inhibitor& inhibitor,
                           Preferences& prefs)
    : app_(app), shell_(shell), host_(host), inhibitor_(inhibitor), prefs_(prefs) {}

// The hooks capture `this`, so they must not be called once this object is gone. The stored
// setting is only read here; no inhibition is requested until setAwake(true) runs.
void MenuCommands::attach() {
    app_.keepAwake = storedKeepAwake(prefs_);
    app_.buildMenu = [this] { buildMenu(); };
    app_.setAwake = [this](bool on) { setAwake(on); };
    app_.releaseAwake = [this] { releaseAwake(); };
    host_.onCommand = [this](Command c, const std::optional<std::string>& id, int index) { perform(c, id, index); };
}

void MenuCommands::buildMenu() {
    loop_timing::Scope timing("menu", "install");
    host_.install(buildMenuBar(app_.values().VERSION, app_.keepAwake, app_.webMenus), windowList());
}

// A nonzero sleepID means an inhibition is held. Repeated calls are therefore harmless: two calls
// with true make one request when the first succeeds, and one call with false ends it.
void MenuCommands::setAwake(bool on) {
    if (on) {
        if (app_.sleepID != 0) return;
        // A failure leaves 0 behind, so that a later call tries again.
        app_.sleepID = inhibitor_.inhibit(kAwakeReason);
    } else if (app_.sleepID != 0) {
        inhibitor_.uninhibit(app_.sleepID);
        // Without this reset the next setAwake(true) would return early, and a later release would
        // hand back an id already given up.
        app_.sleepID = 0;
    }
}

// The setting is flipped first, so the stored value, the inhibition and the check mark all follow
// the new one. Only the mark is updated, without building the bar again.
void MenuCommands::toggleAwake() {
    app_.keepAwake = !app_.keepAwake;
    prefs_.setBool(kKeepAwakeKey, app_.keepAwake);
    setAwake(app_.keepAwake);
    host_.setChecked("keep-awake", app_.keepAwake);
}

void MenuCommands::releaseAwake() {
    if (app_.sleepID == 0) return;
    inhibitor_.uninhibit(app_.sleepID);
    app_.sleepID = 0;
}

std::vector<MenuItem> MenuCommands::windowList() const {
    std::vector<std::string> titles;
    if (app_.window) titles.push_back(app_.window->title());
    for (const auto& entry : app_.stageWins)
        if (entry.window) titles.push_back(entry.window->title());
    return windowListItems(titles);
}

// Hands over just the window entries, leaving the rest of the bar as installed; buildMenu() passes
// a fresh list as well.
void MenuCommands::windowsChanged() { host_.setWindowList(windowList()); }

void MenuCommands::perform(Command command, const std::optional<std::string>& commandId, int windowIndex) {
    // There is no default case, so a compiler that checks enum switches can point out a new
    // Command left unhandled here.
    switch (command) {
        case Command::None: break;
        case Command::About: host_.showAbout(app_.values().VERSION, std::to_string(app_.values().BUILD)); break;
        case Command::CheckUpdate:
            // The hook can be unset, in which case choosing the item does nothing.
            if (app_.checkUpdate) app_.checkUpdate(false);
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
                if (app_.window) app_.window->present();
            } else if (windowIndex > 0 && static_cast<std::size_t>(windowIndex) <= app_.stageWins.size()) {
                if (auto* w = app_.stageWins[static_cast<std::size_t>(windowIndex) - 1].window) w->present();
            }
            break;
        }
    }
}

void MenuCommands::reloadPage() {
    if (!app_.web) return;
    // Never just re-show the offline page: after a failure, go back to the real start address.
    if (app_.lastFailed || app_.web->currentUri().empty()) {
        app_.web->loadRequest(app_.values().START, kStartTimeoutSeconds);
        return;
    }
    // Reached only with a current address and no failed load on record.
    app_.web->reload();
}

void MenuCommands::goHome() {
    if (app_.web) app_.web->loadRequest(app_.values().START, kStartTimeoutSeconds);
}

void MenuCommands::zoomIn() {
    if (app_.web) app_.web->setPageZoom(zoomedIn(app_.web->pageZoom()));
}

void MenuCommands::zoomOut() {
    // The factor is read back from the view on each step, so no second copy of it can drift from
    // what is shown.
    if (app_.web) app_.web->setPageZoom(zoomedOut(app_.web->pageZoom()));
}

void MenuCommands::zoomReset() {
    if (app_.web) app_.web->setPageZoom(1.0);
}

void MenuCommands::openInBrowser() {
    if (!app_.web) return;
    std::string uri = app_.web->currentUri();
    // A view with no address yet opens the start address instead.
    shell_.openExternally(uri.empty() ? app_.values().START : uri);
}

void MenuCommands::showInspector() { host_.showInspector(); }

void MenuCommands::webMenu(const std::optional<std::string>& commandId) {
    // A page item whose id was not a string arrives without one, and there is then nothing to run
    // in the page.
    if (!commandId || !app_.web) return;
    app_.web->evaluate(menuRunCall(*commandId));
}

}  // namespace orvell
