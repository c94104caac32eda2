#pragma once
// The menu bar's keys: the accelerators its items are bound to, and the second keys of commands that take
// actions of their own. Pure; the platform binds the result.
#include <cstdint>
#include <string>
#include <vector>

#include "menus/menu_bar.h"

namespace orvell {

// The bar's own keys: every item with an action of its own and a key, in the order the bar is built (a
// submenu's items before its holder). `ownAccel` turns an item's key equivalent into the accelerator it is
// bound to ("" for none).
struct MenuKey {
    std::string action;
    std::string accel;
};
std::vector<MenuKey> menuKeys(const MenuBar& bar, std::string (*ownAccel)(const std::string& key, std::uint32_t modifiers));

// A second key of a command, bound on an action of its own once the whole bar is known: an item's own
// keys (and the fixed `takenKeys`) win over another command's second key, and of two second keys the first
// one in the bar wins.
struct MenuAlias {
    MenuItem item;       // the command's item, with the alias's action name and no keys of its own
    std::string accel;   // GTK accelerator text

    bool operator==(const MenuAlias&) const = default;
};
std::vector<MenuAlias> menuAliases(const MenuBar& bar, const std::vector<std::string>& takenKeys,
                                   std::string (*ownAccel)(const std::string& key, std::uint32_t modifiers));

// Modifier part of a GTK accelerator for a key equivalent: command is Ctrl, option Alt, shift Shift and
// the control key Super (Ctrl is already taken by command).
std::string acceleratorModifiers(std::uint32_t modifiers);

}  // namespace orvell
