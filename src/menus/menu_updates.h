#pragma once
// Comparing the installed menu bar with the next one. Pure; the platform applies the result.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "menus/menu_bar.h"

namespace orvell {

// What changes from an installed bar to the next, menu by menu, so that the desktop redraws only what
// changed: a page that posts its menus again after each cue must not have every menu item rebuilt.
struct MenuUpdate {
    enum class Kind {
        Keep,     // the same menu
        States,   // the same items; only the enabled flags and check marks of `states` differ (a page item
                  // with a check mark differs from one without only in its action)
        Edit,     // the same title and the same groups between separators: only the items of `edits` are
                  // replaced, each with its action
        Rebuild,  // anything else: the menu is made anew with its actions
    };
    struct State {
        MenuItem item;        // the item as it is now (without its submenu)
        bool retyped = false; // it gained or lost its check mark slot: its action is made anew
    };
    // In group `section` (the items between two separators), the `gone` items from position `at` on give
    // way to the `added` ones; what comes before and after them stays. `within` leads to a submenu whose
    // holder stayed: (group, position) of each holder on the way, the menu's own first.
    struct SectionEdit {
        std::vector<std::pair<std::size_t, std::size_t>> within;
        std::size_t section = 0;
        std::size_t at = 0;
        std::vector<MenuItem> gone;
        std::vector<MenuItem> added;

        bool operator==(const SectionEdit&) const = default;
    };
    Kind kind = Kind::Keep;
    std::vector<State> states;
    std::vector<SectionEdit> edits;
    // The installed menu this one is (the same role and title); none for a menu new to the bar, which is
    // made anew.
    std::optional<std::size_t> from;
};

// One update per menu of `next`. Menus are paired with the installed ones by role and title, keeping their
// order (as many pairs as can be); an installed menu left without a pair leaves the bar, so a page that adds
// or drops a menu has only that menu drawn or taken away. A submenu holder's check mark is part of its
// title, so changing it replaces the holder.
std::vector<MenuUpdate> menuUpdates(const MenuBar& installed, const MenuBar& next);

}  // namespace orvell
