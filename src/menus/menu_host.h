#pragma once
// What the menu commands ask of the desktop: show a built menu bar, and the standard actions that act on
// whatever window or view has the focus; and what the desktop tells them back. The GTK realisation is in
// platform/gtk; tests use a recorder.
#include <optional>
#include <string>
#include <vector>

#include "menus/menu_bar.h"

namespace orvell {

enum class EditCommand { Cut, Copy, Paste, SelectAll };

// What a menu host reports, on the main thread. A host is given one at construction; the menu commands,
// which need the host themselves, are reached through it.
class MenuEvents {
public:
    virtual ~MenuEvents() = default;
    // An item was chosen or its accelerator pressed: the item's command, its page command id (page items)
    // and its window index (entries of the open-window list).
    virtual void chosen(Command command, const std::optional<std::string>& commandId, int windowIndex) = 0;
    // Windows of the program came, went or changed their titles (a host that watches them).
    virtual void windowsChanged() = 0;
};

class MenuHost {
public:
    virtual ~MenuHost() = default;

    // Replaces the whole bar and every action of the previous one; `windows` is the open-window list.
    virtual void install(const MenuBar& bar, const std::vector<MenuItem>& windows) = 0;
    // Replaces the open-window list of the installed bar.
    virtual void setWindowList(const std::vector<MenuItem>& windows) = 0;
    // Check mark of the item behind `action`.
    virtual void setChecked(const std::string& action, bool on) = 0;

    virtual void showAbout(const std::string& version, const std::string& build) = 0;
    virtual void hideAll() = 0;                       // iconify every window of the program
    virtual void edit(EditCommand command) = 0;       // on the focused view of the active window
    virtual void toggleFullScreen() = 0;              // the active window
    virtual void minimizeActive() = 0;
    virtual void showInspector() = 0;                 // the web engine's inspector of the main web view
};

}  // namespace orvell
