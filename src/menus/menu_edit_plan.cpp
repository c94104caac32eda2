#include "menus/menu_edit_plan.h"

#include <algorithm>
#include <unordered_set>

namespace orvell {

namespace {
MenuOp op(MenuOp::Kind kind, std::size_t menu = 0) {
    MenuOp o;
    o.kind = kind;
    o.menu = menu;
    return o;
}
}  // namespace

std::vector<MenuOp> menuEditPlan(const MenuBar& installed, const MenuBar& next, std::vector<MenuUpdate> updates,
                                 const std::vector<MenuAlias>& installedAliases, const MenuPlanKeys& keys) {
    using K = MenuOp::Kind;
    std::vector<MenuOp> plan;

    // Menus that are not in the next bar leave it, the last first (the positions before them stay the
    // installed bar's); the others move to their places in it.
    std::vector<int> moved(installed.menus.size(), -1);
    for (std::size_t i = 0; i < updates.size(); ++i)
        if (updates[i].from) moved[*updates[i].from] = static_cast<int>(i);
    std::vector<std::size_t> left;
    for (std::size_t k = installed.menus.size(); k-- > 0;) {
        if (moved[k] >= 0) continue;
        plan.push_back(op(K::Leave, k));
        left.push_back(k);
    }
    MenuOp move = op(K::Move);
    move.moved = moved;
    plan.push_back(std::move(move));

    // A menu new to the bar enters it empty, in its place, so that the bar's positions are the next bar's;
    // its groups and items follow like those of a menu made anew.
    for (std::size_t i = 0; i < updates.size(); ++i)
        if (!updates[i].from) plan.push_back(op(K::Enter, i));

    // The actions of every menu made anew or edited go before any is bound: a page item's action name may
    // move to another menu.
    bool rebound = false;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (updates[i].kind == MenuUpdate::Kind::Edit) {
            MenuOp drop = op(K::DropActions, i);
            for (const auto& e : updates[i].edits)
                for (const auto& item : e.gone) ownActions(item, drop.actions);
            plan.push_back(std::move(drop));
            rebound = true;
        } else if (updates[i].kind == MenuUpdate::Kind::Rebuild && updates[i].from) {
            plan.push_back(op(K::DropMenuActions, i));
            rebound = true;
        } else if (updates[i].kind == MenuUpdate::Kind::Rebuild) {
            // Entered empty just now: it has no actions yet.
            rebound = true;
        }
    }

    bool windowList = false;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        MenuUpdate& update = updates[i];
        switch (update.kind) {
            case MenuUpdate::Kind::Keep: break;
            case MenuUpdate::Kind::States: {
                MenuOp states = op(K::SetStates, i);
                for (const auto& s : update.states) rebound = rebound || s.retyped;
                states.states = std::move(update.states);
                plan.push_back(std::move(states));
                break;
            }
            case MenuUpdate::Kind::Edit: {
                MenuOp edit = op(K::Edit, i);
                edit.edits = std::move(update.edits);
                for (const auto& item : next.menus[i].items) ownActions(item, edit.actions);
                plan.push_back(std::move(edit));
                break;
            }
            case MenuUpdate::Kind::Rebuild: {
                MenuOp rebuild = op(K::Rebuild, i);
                rebuild.windowList = next.menus[i].role == MenuRole::Window;
                windowList = windowList || rebuild.windowList;
                plan.push_back(std::move(rebuild));
                break;
            }
        }
    }

    std::vector<std::string> taken;
    for (const auto& key : keys.fixed) taken.push_back(key.accel);
    std::vector<MenuAlias> aliases = menuAliases(next, taken, keys.ownAccel);
    if (aliases != installedAliases) {
        MenuOp set = op(K::SetAliases);
        set.aliases = aliases;
        plan.push_back(std::move(set));
        rebound = true;
    }

    MenuOp bind = op(K::BindKeys);
    bind.keys = menuKeys(next, keys.ownAccel);
    bind.keys.insert(bind.keys.end(), keys.fixed.begin(), keys.fixed.end());
    for (const auto& alias : aliases) bind.keys.push_back({alias.item.action, alias.accel});
    bind.needed = rebound;
    plan.push_back(std::move(bind));

    if (windowList) plan.push_back(op(K::FillWindowList));

    // The action names bound once the plan is applied: the next bar's, the second keys' and the fixed ones.
    std::unordered_set<std::string> bound(keys.fixedActions.begin(), keys.fixedActions.end());
    std::vector<std::string> names;
    for (const auto& menu : next.menus)
        for (const auto& item : menu.items) ownActions(item, names);
    for (const auto& alias : aliases) names.push_back(alias.item.action);
    bound.insert(names.begin(), names.end());
    for (std::size_t k : left) {
        std::vector<std::string> own;
        for (const auto& item : installed.menus[k].items) ownActions(item, own);
        if (std::any_of(own.begin(), own.end(), [&](const std::string& name) { return bound.contains(name); }))
            plan.push_back(op(K::LeaveNow, k));
    }
    return plan;
}

}  // namespace orvell
