#pragma once
// The commands of the menu bar: building and installing the bar, keep-awake, the view commands, the
// page's own items and the open-window list. Everything runs on the main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "menus/menu_bar.h"
#include "menus/inhibitor.h"
#include "menus/menu_host.h"
#include "menus/preferences.h"

namespace orvell {

inline constexpr const char* kKeepAwakeKey = "keepAwake";
inline constexpr const char* kAwakeReason = "Orvell — 공연 중 화면 꺼짐 막기";
inline constexpr const char* kRunReason = "Orvell — 공연 중 잠자기 막기";
inline constexpr double kZoomStep = 0.1;
inline constexpr double kZoomMax = 2.0;
inline constexpr double kZoomMin = 0.5;

// One step up or down, within the limits; no rounding to tenths.
double zoomedIn(double factor);
double zoomedOut(double factor);

// The stored keep-awake setting: on unless a boolean false is stored.
bool storedKeepAwake(const Preferences& prefs);

class MenuCommands {
public:
    MenuCommands(AppDelegate& app, Shell& shell, MenuHost& host, Inhibitor& inhibitor, Preferences& prefs);
    MenuCommands(const MenuCommands&) = delete;
    MenuCommands& operator=(const MenuCommands&) = delete;

    // Reads the stored keep-awake setting into the owner. The owner reaches buildMenu, setAwake and
    // releaseAwake through the MenuWork it was given at construction, the menu host reaches perform and
    // windowsChanged through the MenuEvents it was given.
    void attach();

    void buildMenu();
    void setAwake(bool on);
    void toggleAwake();
    void releaseAwake();
    // Rebuilds the open-window list; the window code calls it when windows come, go or change titles.
    void windowsChanged();

    void perform(Command command, const std::optional<std::string>& commandId, int windowIndex);

    void reloadPage();
    void goHome();
    void zoomIn();
    void zoomOut();
    void zoomReset();
    void openInBrowser();
    void showInspector();
    void webMenu(const std::optional<std::string>& commandId);

private:
    std::vector<MenuItem> windowList() const;

    AppDelegate& app_;
    Shell& shell_;
    MenuHost& host_;
    Inhibitor& inhibitor_;
    Preferences& prefs_;
};

}  // namespace orvell
