// The owner's side of secondary windows: panels, play bars and stage windows in `stageWins`, and the two
// ways they close.
#include <algorithm>

#include "app/app_delegate.h"

namespace orvell {

NewWindowRoute AppDelegate::createWebView(WebHost* requester, const std::optional<std::string>& url,
                                          bool userGesture) {
    WindowRequester who;
    who.fromMain = web != nullptr && requester == web;
    who.serverPage = requester != nullptr && requester->showsServerPage();
    who.allFramesOfServer = requester != nullptr && requester->allFramesOfServer();
    who.userGesture = userGesture;
    who.inputInServerDocument = requester != nullptr && requester->inputInServerDocument();
    NewWindowRoute route = routeNewWindowFor(url, who, server_);
    switch (route.action) {
        case NewWindowAction::LoadInMain:
            // The main page moves on in place, like any load of the main web view.
            if (web) web->loadRequest(*url, kStartTimeoutSeconds);
            return {};
        case NewWindowAction::OpenExternally:
            shell_.openExternally(*url);
            return {};
        default:
            return route;
    }
}

std::optional<int> AppDelegate::mainMonitor(const MonitorLayout& layout) const {
    if (!window) return std::nullopt;
    auto frame = window->frame();
    return frame ? monitorOf(*frame, layout.monitors) : std::nullopt;
}

WindowControl* AppDelegate::openPanel(WebHost* panelWeb, const WindowFeatures& features, const std::string& title) {
    if (!panelWeb) return nullptr;
    MonitorLayout layout = shell_.monitors();
    std::optional<int> home = mainMonitor(layout);
    // Covered: monitors a stage window covers (or was given to cover), or fills exactly.
    std::vector<int> covered;
    for (const auto& entry : stageWins) {
        if (!entry.window) continue;
        if (auto m = coverMonitorOf(layout, entry.window)) {
            covered.push_back(*m);
            continue;
        }
        auto frame = entry.window->frame();
        if (!frame) continue;
        for (int i = 0; i < static_cast<int>(layout.monitors.size()); ++i) {
            if (*frame == layout.monitors[i]) covered.push_back(i);
        }
    }
    WindowControl* created =
        shell_.createSecondaryWindow(panelWeb, panelSpec(features, title, layout, home, covered));
    if (created) stageWins.push_back({created, panelWeb});
    return created;
}

WindowControl* AppDelegate::openStage(WebHost* stageWeb, const WindowFeatures& features) {
    if (!stageWeb) return nullptr;
    MonitorLayout layout = shell_.monitors();
    // Home: the monitor showing the main window (the main screen when it is on none, decided by stageSpec).
    std::optional<int> home = mainMonitor(layout);
    // Used: the monitors of every secondary window, panels included; a window on none counts for nothing.
    std::vector<int> used = usedMonitors(layout, nullptr);
    SecondaryWindowSpec spec = stageSpec(features, layout, home, used);
    WindowControl* created = shell_.createSecondaryWindow(stageWeb, spec);
    if (created) stageWins.push_back({created, stageWeb});
    if (created && spec.coverMonitor) covering_[created] = {monitorIdentity(layout, *spec.coverMonitor), true};
    return created;
}

std::optional<int> AppDelegate::coverMonitorOf(const MonitorLayout& layout, const WindowControl* window) const {
    auto it = covering_.find(window);
    if (it == covering_.end() || !it->second.covering) return std::nullopt;
    return findMonitor(layout, it->second.monitor);
}

std::vector<int> AppDelegate::usedMonitors(const MonitorLayout& layout, const WindowControl* except) const {
    std::vector<int> used;
    for (const auto& entry : stageWins) {
        if (!entry.window || entry.window == except) continue;
        // A covering stage window counts for the monitor it was given from the moment it is asked for, not
        // only once the desktop has put it there: stage windows opened in one burst (one cue starting two
        // projectors) are asked for before the first is placed, and on a busy desktop its frame is then not
        // yet on its monitor, which would give that monitor to the next one too.
        if (auto m = coverMonitorOf(layout, entry.window)) {
            used.push_back(*m);
            continue;
        }
        if (auto frame = entry.window->frame())
            if (auto m = monitorOf(*frame, layout.monitors)) used.push_back(*m);
    }
    return used;
}

void AppDelegate::monitorsChanged() {
    MonitorLayout layout = shell_.monitors();
    std::optional<int> home = mainMonitor(layout);
    // In the list's order, each seeing the others as they are after the ones before it moved.
    for (const auto& entry : stageWins) {
        auto it = covering_.find(entry.window);
        if (it == covering_.end()) continue;
        Covering& state = it->second;
        CoverDecision decision =
            followMonitor(layout, state.monitor, state.covering, home, usedMonitors(layout, entry.window));
        if (decision.step == CoverStep::Withdraw) {
            state.covering = false;
            entry.window->withdraw();
        } else if (decision.step == CoverStep::Cover) {
            state.covering = true;
            // Known from now on by where it lies now, for a monitor the platform names none.
            state.monitor.rect = layout.monitors[decision.monitor];
            entry.window->cover(decision.monitor);
        }
    }
    // A window whose monitor is back but not free waits for it: the main window or a panel may leave that
    // monitor at any time, which no monitor change tells. Looked at again once a second while one waits.
    bool waiting = false;
    for (const auto& [window, state] : covering_)
        if (!state.covering && findMonitor(layout, state.monitor)) waiting = true;
    if (waiting && !monitorsRecheck_) {
        monitorsRecheck_ = true;
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        queue_.postAfter(1.0, [weak] {
            if (auto self = weak.lock()) {
                self->monitorsRecheck_ = false;
                self->monitorsChanged();
            }
        });
    }
}

void AppDelegate::webViewDidClose(WebHost* closing) {
    auto it = std::find_if(stageWins.begin(), stageWins.end(), [&](const StageEntry& e) { return e.web == closing; });
    // The main web view, or a window already on its way out.
    if (it == stageWins.end()) return;
    WindowControl* closingWindow = it->window;
    stageWins.erase(it);
    covering_.erase(closingWindow);
    // Closed on the page's own word: no close script runs in it again.
    if (closingWindow) closingWindow->close();
}

void AppDelegate::windowWillClose(WindowControl* closing) {
    if (!closing) return;
    auto it = std::find_if(stageWins.begin(), stageWins.end(),
                           [&](const StageEntry& e) { return e.window == closing; });
    if (it == stageWins.end()) return;
    StageEntry entry = *it;
    stageWins.erase(it);
    covering_.erase(closing);
    // The page hears that its window goes, as if it had closed itself.
    if (entry.web) entry.web->evaluate("window.close()");
    closing->detachContent();
}

}  // namespace orvell
