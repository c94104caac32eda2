/*
 * Walks the bar's menus depth first to list which accelerator goes with which action. menuKeys
 * gathers the items' own keys; menuAliases runs it first, counts those keys and the fixed ones as
 * taken, and only then hands out second keys. No state is kept between calls.
 */
#include "menus/menu_keys.h"

#include <algorithm>

namespace orvell {

std::string acceleratorModifiers(std::uint32_t modifiers) {
    std::string out;
    if (modifiers & kCommandKey) out += "<Control>";
    if (modifiers & kShiftKey) out += "<Shift>";
    if (modifiers & kOptionKey) out += "<Alt>";
    if (modifiers & kControlKey) out += "<Super>";
    return out;
}

namespace {

void collectAliases(const std::vector<MenuItem>& items, std::vector<MenuAlias>& into) {
    for (const auto& item : items) {
        collectAliases(item.items, into);
        // The recursion comes before this test, so a holder without an action of its own still
        // contributes its submenu's items.
        if (!hasOwnAction(item)) continue;
        for (std::size_t i = 0; i < item.extraAccels.size(); ++i) {
            MenuAlias alias{item, item.extraAccels[i]};
            // Numbered by position before taken keys are filtered out: action "cut" with two
            // second keys gives "cut-key1" and "cut-key2", and the latter keeps its name when the
            // former is dropped.
            alias.item.action = item.action + "-key" + std::to_string(i + 1);
            alias.item.key.clear();
            alias.item.extraAccels.clear();
            alias.item.items.clear();
            into.push_back(std::move(alias));
        }
    }
}

void collectKeys(const std::vector<MenuItem>& items, std::string (*ownAccel)(const std::string&, std::uint32_t),
                 std::vector<MenuKey>& into) {
    for (const auto& item : items) {
        collectKeys(item.items, ownAccel, into);
        if (!hasOwnAction(item)) continue;
        std::string accel = ownAccel(item.key, item.modifiers);
        if (!accel.empty()) into.push_back({item.action, std::move(accel)});
    }
}

}  // namespace

std::vector<MenuKey> menuKeys(const MenuBar& bar, std::string (*ownAccel)(const std::string&, std::uint32_t)) {
    std::vector<MenuKey> keys;
    for (const auto& menu : bar.menus) collectKeys(menu.items, ownAccel, keys);
    return keys;
}

std::vector<MenuAlias> menuAliases(const MenuBar& bar, const std::vector<std::string>& takenKeys,
                                   std::string (*ownAccel)(const std::string&, std::uint32_t)) {
    std::vector<std::string> bound = takenKeys;
    for (auto& key : menuKeys(bar, ownAccel)) bound.push_back(std::move(key.accel));
    std::vector<MenuAlias> candidates;
    for (const auto& menu : bar.menus) collectAliases(menu.items, candidates);
    std::vector<MenuAlias> out;
    for (auto& alias : candidates) {
        if (std::find(bound.begin(), bound.end(), alias.accel) != bound.end()) continue;
        // Marked as taken at once, so a later duplicate loses, even within one item. The match is
        // on exact text: the same modifiers spelt in another order would count as a different key.
        bound.push_back(alias.accel);
        out.push_back(std::move(alias));
    }
    return out;
}

}  // namespace orvell
