#pragma once
// Secondary windows: where a page's request for a new window goes, and how panels, play bars and stage
// windows are sized and placed. Pure decisions; the owner applies them through the platform.
#include <optional>
#include <string>
#include <vector>

#include "bridge/ports.h"
#include "bridge/url.h"

namespace orvell {

inline constexpr const char* kStageTitle = "Orvell — 영상 창";
inline constexpr const char* kGridTitle = "무대 그리드";
inline constexpr const char* kScriptTitle = "스크립트 플레이";
inline constexpr const char* kPanelTitle = "Orvell";
// The play bar's title: the "pin" op (router/dispatcher.cpp) finds play bars by it.
inline constexpr const char* kPlayBarTitle = "🎭 플레이";

// What the page asked for with window.open; each value may be absent. x and y are measured from the
// top-left corner of the primary monitor.
struct WindowFeatures {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> x;
    std::optional<int> y;
    bool operator==(const WindowFeatures&) const = default;
};

enum class NewWindowAction {
    None,            // the page's window.open gets no window
    Panel,           // a titled panel holding a new web view
    Stage,           // a stage window holding a new web view
    LoadInMain,      // the main web view moves on to the URL itself
    OpenExternally,  // the system's default handler shows the URL
};

struct NewWindowRoute {
    NewWindowAction action = NewWindowAction::None;
    std::string title;  // panels only
    bool operator==(const NewWindowRoute&) const = default;
};

// `url` is absent for a request without one; `fromMain` is true when the main web view asked.
NewWindowRoute routeNewWindow(const std::optional<std::string>& url, bool fromMain, const HostSetting& server);

// Who asks for a new window. The engine does not say which frame asked: the operator's input tells it when
// the request comes from an action of the operator's, and otherwise the view's frames are judged as a whole.
struct WindowRequester {
    bool fromMain = false;
    bool serverPage = false;         // the view shows a page of the server
    bool allFramesOfServer = false;  // and holds no frame of another origin (nor an opaque or sandboxed one)
    bool userGesture = false;        // the engine's word that a user's action started it
    bool inputInServerDocument = false;  // the operator's latest input went to the server page's own frame
};
// The route above, limited by who may have asked: stage windows and play bars only for views that hold
// nothing but the server's pages; the main window's page and panels of the server's pages only for the
// server page's own frame (a view holding nothing else, or the operator's action in that frame); the
// system's browser only on the operator's action in that frame.
NewWindowRoute routeNewWindowFor(const std::optional<std::string>& url, const WindowRequester& who,
                                 const HostSetting& server);

// How a secondary window is made. Sizes are content sizes; positions are desktop coordinates.
struct SecondaryWindowSpec {
    std::string title;
    bool decorated = true;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    // Where the window's top-left corner goes; absent leaves it to the window manager.
    std::optional<Rect> position;  // only x and y are used
    // Cover this monitor exactly (index in the platform's monitor order), as full screen on it.
    std::optional<int> coverMonitor;
    bool keepAbove = false;  // floating level
    bool sticky = false;     // on every workspace
    bool black = false;      // black window background
    bool focus = true;       // take keyboard focus when shown (else only brought to the front)
    bool operator==(const SecondaryWindowSpec&) const = default;
};

// How a new secondary window treats the keyboard when it is shown. Desktops (GNOME Shell, kwin) put a window
// shown without the focus below the focused window and mark it as asking for attention, which GNOME Shell
// turns into a notice over whatever the primary monitor shows. So a window that is not to keep the keyboard
// (`keepsFocus` false: stage windows) takes it when shown and hands it straight back to the program's window
// that held it, staying in front; when no window of the program holds the keyboard (the operator works in
// another program), it is shown without taking it, as nothing of the program's is to be handed back.
struct FocusOnShow {
    bool takeOnMap = true;   // the window takes the keyboard as it is shown
    bool giveBack = false;   // and hands it back to the program's window that had it, staying in front
    bool operator==(const FocusOnShow&) const = default;
};
FocusOnShow focusOnShow(bool keepsFocus, bool programHasFocus);

// The monitors as the platform lists them, in its order, and which one is the primary ("main screen").
struct MonitorLayout {
    std::vector<Rect> monitors;
    std::optional<int> primary;
    // Each monitor's output name (its connector) where the platform gives one, in the same order.
    std::vector<std::string> names{};
    // The primary monitor, else the first one; absent with no monitor at all.
    std::optional<Rect> mainScreen() const;
};

// Where the main window's top-left corner goes when no saved frame places it: centred on the main screen,
// kept on it when the window is larger. Desktops place a window "centred" on the monitor under the pointer
// (or the one they choose), which is not the main screen; absent with no monitor.
std::optional<Rect> mainWindowPlacement(const MonitorLayout& layout, int width, int height);

// The monitor a new panel goes on: `home` (the main window's) unless a stage window covers it, else the
// main screen unless covered, else the first monitor no stage window covers; absent with no monitor at all
// (every monitor covered: `home`, else the main screen).
std::optional<int> placementMonitor(const MonitorLayout& layout, std::optional<int> home,
                                    const std::vector<int>& covered);

// A panel with `title`; the play bar title gives a play bar. Panels are centred on the placement monitor;
// a play bar goes where the page asked (from the primary monitor's corner), kept whole within a monitor no
// stage window covers. `covered`: monitors that stage windows cover.
SecondaryWindowSpec panelSpec(const WindowFeatures& features, const std::string& title, const MonitorLayout& layout,
                              std::optional<int> home = std::nullopt, const std::vector<int>& covered = {});

// A stage window: the first monitor in the platform's order that is neither `home` (the main window's
// monitor, or the main screen when it is on none) nor in `used`, covered exactly; with none free, a titled
// window of limited size centred on the main screen.
SecondaryWindowSpec stageSpec(const WindowFeatures& features, const MonitorLayout& layout, std::optional<int> home,
                              const std::vector<int>& used);

// The monitor showing most of `frame`; absent when no monitor shows any of it.
std::optional<int> monitorOf(const Rect& frame, const std::vector<Rect>& monitors);

// WebKitGTK reports the features only through the new view's geometry, which it changes first to the
// features alone (absent values left at 0) and then to the frame it derived from them (the opener's window
// size standing in for an absent size, 0 for an absent position). `changes` are the geometries seen between
// the request and the moment to show, in order; `openerFrame` the opener's window frame. A position of 0
// cannot be told from an absent one and counts as absent. The engine keeps a derived frame within the work
// area of the opener's monitor (`workArea`, where the desktop has panels, as GNOME's top bar): with nothing
// given, its frame is the opener's size at that area's corner.
WindowFeatures featuresFromGeometry(const std::vector<Rect>& changes, const Rect& openerFrame,
                                    const std::optional<Rect>& workArea = std::nullopt);

}  // namespace orvell
