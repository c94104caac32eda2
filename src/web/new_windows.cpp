#include "web/new_windows.h"

#include <algorithm>

namespace orvell {

namespace {
constexpr int kPanelWidth = 980, kPanelHeight = 720;
constexpr int kPanelMinWidth = 320, kPanelMinHeight = 240;
constexpr int kPlayBarMinWidth = 420, kPlayBarMinHeight = 70;
constexpr int kStageWidth = 960, kStageHeight = 560;
constexpr int kStageMaxWidth = 1280, kStageMaxHeight = 720;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The path of "scheme://authority/path?query#fragment": from the first "/" after the authority up to the
// query or fragment.
std::string urlPath(const std::string& url) {
    auto start = url.find("//");
    if (start == std::string::npos) return "";
    auto slash = url.find_first_of("/?#", start + 2);
    if (slash == std::string::npos || url[slash] != '/') return "";
    auto end = url.find_first_of("?#", slash);
    return url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

Rect centredOn(const std::optional<Rect>& screen, int width, int height) {
    if (!screen) return {};
    return {screen->x + (screen->width - width) / 2, screen->y + (screen->height - height) / 2, 0, 0};
}
}  // namespace

NewWindowRoute routeNewWindow(const std::optional<std::string>& url, bool fromMain, const HostSetting& server) {
    // 1. Blank: from a secondary web view it is the play bar; from the main one it falls through to nothing.
    bool blank = !url || url->empty() || *url == "about:blank";
    if (blank && !fromMain) return {NewWindowAction::Panel, kPlayBarTitle};
    // 2. No URL.
    if (!url) return {};
    auto parts = parseUrl(*url);
    // 3-7. Pages of the program's own server.
    if (parts && parts->hasAuthority && isOwnServer(*parts, server)) {
        std::string path = urlPath(*url);
        if (endsWith(path, "/stage.html")) return {NewWindowAction::Stage, kStageTitle};
        if (endsWith(path, "/grid.html")) return {NewWindowAction::Panel, kGridTitle};
        if (path.find("/cue/script") != std::string::npos) return {NewWindowAction::Panel, kScriptTitle};
        if (!fromMain) return {NewWindowAction::Panel, kPanelTitle};
        return {NewWindowAction::LoadInMain, ""};
    }
    // 8. Web addresses elsewhere go to the system; anything else is dropped.
    if (parts && (parts->scheme == "http" || parts->scheme == "https")) return {NewWindowAction::OpenExternally, ""};
    return {};
}

NewWindowRoute routeNewWindowFor(const std::optional<std::string>& url, const WindowRequester& who,
                                 const HostSetting& server) {
    NewWindowRoute route = routeNewWindow(url, who.fromMain, server);
    const bool operatorInServerFrame = who.serverPage && who.userGesture && who.inputInServerDocument;
    // A frame of another site, a data: or a sandboxed frame inside a server page may not load a page of the
    // server in its place or in a panel: that page would have the bridge.
    const bool serverFrameAsked = who.serverPage && (who.allFramesOfServer || operatorInServerFrame);
    switch (route.action) {
        case NewWindowAction::Stage:
            if (!who.allFramesOfServer) return {};
            break;
        case NewWindowAction::Panel:
            if (route.title == kPlayBarTitle ? !who.allFramesOfServer : !serverFrameAsked) return {};
            break;
        case NewWindowAction::LoadInMain:
            if (!serverFrameAsked) return {};
            break;
        case NewWindowAction::OpenExternally:
            if (!operatorInServerFrame) return {};
            break;
        case NewWindowAction::None: break;
    }
    return route;
}

std::optional<Rect> MonitorLayout::mainScreen() const {
    if (monitors.empty()) return std::nullopt;
    if (primary && *primary >= 0 && *primary < static_cast<int>(monitors.size())) return monitors[*primary];
    return monitors.front();
}

FocusOnShow focusOnShow(bool keepsFocus, bool programHasFocus) {
    if (keepsFocus) return {true, false};
    if (programHasFocus) return {true, true};
    return {false, false};
}

std::optional<Rect> mainWindowPlacement(const MonitorLayout& layout, int width, int height) {
    auto screen = layout.mainScreen();
    if (!screen) return std::nullopt;
    Rect at = centredOn(screen, width, height);
    at.x = std::max(at.x, screen->x);
    at.y = std::max(at.y, screen->y);
    return at;
}

std::optional<int> placementMonitor(const MonitorLayout& layout, std::optional<int> home,
                                    const std::vector<int>& covered) {
    int count = static_cast<int>(layout.monitors.size());
    if (count == 0) return std::nullopt;
    auto free = [&](std::optional<int> m) {
        return m && *m >= 0 && *m < count && std::find(covered.begin(), covered.end(), *m) == covered.end();
    };
    if (free(home)) return home;
    std::optional<int> primary = layout.primary && *layout.primary >= 0 && *layout.primary < count ? layout.primary
                                                                                                 : std::optional<int>(0);
    if (free(primary)) return primary;
    for (int i = 0; i < count; ++i)
        if (free(i)) return i;
    return home && *home >= 0 && *home < count ? home : primary;
}

SecondaryWindowSpec panelSpec(const WindowFeatures& features, const std::string& title, const MonitorLayout& layout,
                              std::optional<int> home, const std::vector<int>& covered) {
    SecondaryWindowSpec spec;
    spec.title = title;
    bool playBar = title == kPlayBarTitle;
    spec.minWidth = playBar ? kPlayBarMinWidth : kPanelMinWidth;
    spec.minHeight = playBar ? kPlayBarMinHeight : kPanelMinHeight;
    // The window never shows smaller than its minimum, so place it by the size it will have.
    spec.width = std::max(features.width.value_or(kPanelWidth), spec.minWidth);
    spec.height = std::max(features.height.value_or(kPanelHeight), spec.minHeight);
    auto target = placementMonitor(layout, home, covered);
    std::optional<Rect> screen;
    if (target) screen = layout.monitors[*target];
    if (screen) spec.position = centredOn(screen, spec.width, spec.height);
    if (playBar) {
        spec.keepAbove = true;
        spec.sticky = true;
        auto primary = layout.mainScreen();
        if (features.x && features.y && primary && screen) {
            int x = primary->x + *features.x, y = primary->y + *features.y;
            // Kept whole on the monitor it asked for when no stage window covers that one, else on the
            // placement monitor: never off every screen, never above the audience's picture.
            Rect within = *screen;
            for (int i = 0; i < static_cast<int>(layout.monitors.size()); ++i) {
                const Rect& m = layout.monitors[i];
                bool inside = x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height;
                if (inside && std::find(covered.begin(), covered.end(), i) == covered.end()) within = m;
            }
            x = std::clamp(x, within.x, std::max(within.x, within.x + within.width - spec.width));
            y = std::clamp(y, within.y, std::max(within.y, within.y + within.height - spec.height));
            spec.position = Rect{x, y, 0, 0};
        }
    }
    return spec;
}

SecondaryWindowSpec stageSpec(const WindowFeatures& features, const MonitorLayout& layout, std::optional<int> home,
                              const std::vector<int>& used) {
    SecondaryWindowSpec spec;
    spec.title = kStageTitle;
    spec.black = true;
    spec.focus = false;
    if (!home && !layout.monitors.empty()) {
        int primary = layout.primary.value_or(0);
        home = primary >= 0 && primary < static_cast<int>(layout.monitors.size()) ? primary : 0;
    }
    for (int i = 0; i < static_cast<int>(layout.monitors.size()); ++i) {
        if (home && i == *home) continue;
        if (std::find(used.begin(), used.end(), i) != used.end()) continue;
        const Rect& m = layout.monitors[i];
        spec.decorated = false;
        spec.width = m.width;
        spec.height = m.height;
        spec.position = Rect{m.x, m.y, 0, 0};
        spec.coverMonitor = i;
        spec.sticky = true;  // shown on every workspace, like the play bar, but at the normal level
        return spec;
    }
    spec.width = std::min(features.width.value_or(kStageWidth), kStageMaxWidth);
    spec.height = std::min(features.height.value_or(kStageHeight), kStageMaxHeight);
    // On the main window's monitor, which no stage window covers (they leave it free).
    std::optional<Rect> screen = layout.mainScreen();
    if (home && *home >= 0 && *home < static_cast<int>(layout.monitors.size())) screen = layout.monitors[*home];
    if (screen) spec.position = centredOn(screen, spec.width, spec.height);
    return spec;
}

std::optional<int> monitorOf(const Rect& frame, const std::vector<Rect>& monitors) {
    std::optional<int> best;
    long long bestArea = 0;
    for (int i = 0; i < static_cast<int>(monitors.size()); ++i) {
        const Rect& m = monitors[i];
        long long w = std::min(frame.x + frame.width, m.x + m.width) - std::max(frame.x, m.x);
        long long h = std::min(frame.y + frame.height, m.y + m.height) - std::max(frame.y, m.y);
        if (w <= 0 || h <= 0) continue;
        if (w * h > bestArea) {
            bestArea = w * h;
            best = i;
        }
    }
    return best;
}

WindowFeatures featuresFromGeometry(const std::vector<Rect>& changes, const Rect& openerFrame,
                                    const std::optional<Rect>& workArea) {
    WindowFeatures f;
    if (changes.empty()) return f;
    const Rect& first = changes.front();
    if (changes.size() == 1) {
        // Either every value was given and the engine kept them, or none was and it took the opener's size
        // at the desktop's origin (at the work area's corner, its size within the area, where the desktop
        // keeps a part of the monitor for itself).
        if (first == Rect{0, 0, openerFrame.width, openerFrame.height}) return f;
        if (workArea && first == Rect{workArea->x, workArea->y, std::min(openerFrame.width, workArea->width),
                                      std::min(openerFrame.height, workArea->height)})
            return f;
        return {first.width, first.height, first.x, first.y};
    }
    // The first change holds the given values only. A size of 0 cannot be given; a position of 0 cannot be
    // told from an absent one (the engine puts both at 0) and counts as absent.
    if (first.width > 0) f.width = first.width;
    if (first.height > 0) f.height = first.height;
    if (first.x != 0) f.x = first.x;
    if (first.y != 0) f.y = first.y;
    return f;
}

}  // namespace orvell
