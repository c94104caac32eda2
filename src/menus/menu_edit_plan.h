#pragma once
// How the desktop's menu bar goes from the bar it shows to the next one: a list of operations worked out
// here, from the two bars as data, and only applied by the platform's menu host.
//
// Every menu item the toolkit draws is a widget of its own in every window's bar: a menu that did not change
// is left alone, one whose items only changed their enabled flags or check marks keeps its widgets and has
// its actions updated, one whose groups stayed has only its changed items replaced, and only a menu that
// changed otherwise is made anew (see menuUpdates). A menu new to the bar enters it, one that is no longer in
// it leaves, and the others stay. Keys are bound again in the bar's order whenever actions were made anew.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "menus/menu_bar.h"
#include "menus/menu_keys.h"
#include "menus/menu_updates.h"

namespace orvell {

struct MenuOp {
    enum class Kind {
        // Installed menu `menu` left the bar: what is still to come of it is dropped and its actions and keys
        // go at once; its model entry goes a few items per turn (off screen), unless LeaveNow follows.
        Leave,
        // The installed menus that stay take their places in the next bar: `moved[k]` is the next bar's index
        // of installed menu k, -1 for one that left. Every later operation counts in the next bar.
        Move,
        // Menu `menu` is new to the bar: it enters empty, in its place; a Rebuild of it follows.
        Enter,
        // The actions `actions` go: those of the items an Edit of menu `menu` takes away.
        DropActions,
        // Every action of menu `menu` goes: it is made anew.
        DropMenuActions,
        // The items `states` of menu `menu` change their enabled flags and check marks; one `retyped` has its
        // action made anew.
        SetStates,
        // The `edits` of menu `menu` are made in place; its action names are then `actions`.
        Edit,
        // Menu `menu` is made anew (its items enter a few per turn, their actions and keys at once), holding
        // the open-window list at its end when `windowList`.
        Rebuild,
        // The second keys' actions are made anew: `aliases`.
        SetAliases,
        // Every key is bound again, in the order of `keys`: an item's own keys, the program's fixed keys, the
        // second keys. GTK answers a key bound to several actions with the first of them bound, so the same
        // bar answers its keys the same way whatever bars came before it. `needed` false: only when applying
        // the operations before made an action anew that this plan did not foresee.
        BindKeys,
        // The open-window list was made anew: it is filled.
        FillWindowList,
        // Installed menu `menu`, which left, goes from the model at once: one of its action names now stands
        // for an item of the next bar, and its item still on screen would run the other item's command.
        LeaveNow,
    };
    Kind kind = Kind::Leave;
    std::size_t menu = 0;
    std::vector<int> moved;
    std::vector<std::string> actions;
    std::vector<MenuUpdate::State> states;
    std::vector<MenuUpdate::SectionEdit> edits;
    bool windowList = false;
    std::vector<MenuAlias> aliases;
    std::vector<MenuKey> keys;
    bool needed = true;
};

// What the platform binds besides the bar's own items.
struct MenuPlanKeys {
    // Keys of actions without a menu item (the inspector), bound after the items' own keys; no second key
    // takes them.
    std::vector<MenuKey> fixed;
    // Action names always bound (the open-window list's, the inspector's).
    std::vector<std::string> fixedActions;
    // An item's key equivalent as the accelerator it is bound to ("" for none).
    std::string (*ownAccel)(const std::string& key, std::uint32_t modifiers) = nullptr;
};

// The operations from `installed` (with its second keys `installedAliases`) to `next`, in the order they are
// applied. `updates` are menuUpdates(installed, next), with any Edit the platform cannot make in place
// turned into a Rebuild.
std::vector<MenuOp> menuEditPlan(const MenuBar& installed, const MenuBar& next, std::vector<MenuUpdate> updates,
                                 const std::vector<MenuAlias>& installedAliases, const MenuPlanKeys& keys);

}  // namespace orvell
