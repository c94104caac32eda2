#include "menus/menu_updates.h"

#include <algorithm>

namespace orvell {

namespace {

// Same items in the same order with the same titles, actions, commands and keys; `states` collects what
// differs in enabled flags and item check marks.
bool sameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b, std::vector<MenuUpdate::State>& states) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const MenuItem& x = a[i];
        const MenuItem& y = b[i];
        if (x.kind != y.kind || x.title != y.title || x.command != y.command || x.action != y.action ||
            x.commandId != y.commandId || x.key != y.key ||
            x.modifiers != y.modifiers || x.extraAccels != y.extraAccels || x.windowIndex != y.windowIndex)
            return false;
        if (x.kind == MenuItem::Kind::Submenu && (x.checkable != y.checkable || x.checked != y.checked))
            return false;
        if (!sameShape(x.items, y.items, states)) return false;
        if (hasOwnAction(y) && (x.enabled != y.enabled || x.checkable != y.checkable || x.checked != y.checked)) {
            MenuUpdate::State state{y, x.checkable != y.checkable};
            state.item.items.clear();
            states.push_back(std::move(state));
        }
    }
    return true;
}

// The items between separators, group by group (a menu without separators is one group).
std::vector<std::vector<const MenuItem*>> groups(const std::vector<MenuItem>& items) {
    std::vector<std::vector<const MenuItem*>> out(1);
    for (const auto& item : items) {
        if (item.kind == MenuItem::Kind::Separator) out.emplace_back();
        else out.back().push_back(&item);
    }
    return out;
}

// The same submenu holder, whatever its submenu's items.
bool sameHolder(const MenuItem& a, const MenuItem& b) {
    if (a.kind != MenuItem::Kind::Submenu || b.kind != MenuItem::Kind::Submenu) return false;
    MenuItem x = a;
    MenuItem y = b;
    x.items.clear();
    y.items.clear();
    return x == y;
}

// The items of each group that changed, as one run per group between what stays before and after it; none
// when the groups are not the same in number. A run of one holder that stayed, with other items in its
// submenu, is edited inside the submenu (a long cue list under one item is not made anew for one cue).
std::optional<std::vector<MenuUpdate::SectionEdit>> sectionEdits(
    const std::vector<MenuItem>& a, const std::vector<MenuItem>& b,
    const std::vector<std::pair<std::size_t, std::size_t>>& within = {}) {
    auto ga = groups(a);
    auto gb = groups(b);
    if (ga.size() != gb.size()) return std::nullopt;
    std::vector<MenuUpdate::SectionEdit> out;
    for (std::size_t s = 0; s < ga.size(); ++s) {
        const auto& x = ga[s];
        const auto& y = gb[s];
        std::size_t head = 0;
        while (head < x.size() && head < y.size() && *x[head] == *y[head]) ++head;
        std::size_t tail = 0;
        while (tail < x.size() - head && tail < y.size() - head &&
               *x[x.size() - 1 - tail] == *y[y.size() - 1 - tail])
            ++tail;
        if (head == x.size() && head == y.size()) continue;
        if (x.size() - head - tail == 1 && y.size() - head - tail == 1 && sameHolder(*x[head], *y[head])) {
            auto path = within;
            path.emplace_back(s, head);
            if (auto inner = sectionEdits(x[head]->items, y[head]->items, path)) {
                for (auto& e : *inner) out.push_back(std::move(e));
                continue;
            }
        }
        MenuUpdate::SectionEdit edit;
        edit.within = within;
        edit.section = s;
        edit.at = head;
        for (std::size_t k = head; k < x.size() - tail; ++k) edit.gone.push_back(*x[k]);
        for (std::size_t k = head; k < y.size() - tail; ++k) edit.added.push_back(*y[k]);
        out.push_back(std::move(edit));
    }
    return out;
}

// Which installed menu each menu of `next` is: the most menus with the same role and title in the same
// order in both bars (not necessarily next to each other). The menus both bars begin and end with pair off
// first; the most pairs are sought only among few menus in between (a page defines a handful), the rest
// there is new.
std::vector<std::optional<std::size_t>> pairMenus(const MenuBar& installed, const MenuBar& next) {
    const auto& a = installed.menus;
    const auto& b = next.menus;
    auto same = [&](std::size_t i, std::size_t j) { return a[i].role == b[j].role && a[i].title == b[j].title; };
    std::vector<std::optional<std::size_t>> out(b.size());
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && same(head, head)) {
        out[head] = head;
        ++head;
    }
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && same(a.size() - 1 - tail, b.size() - 1 - tail)) {
        out[b.size() - 1 - tail] = a.size() - 1 - tail;
        ++tail;
    }
    const std::size_t n = a.size() - head - tail;
    const std::size_t m = b.size() - head - tail;
    constexpr std::size_t kMostPairs = 64 * 64;
    if (n == 0 || m == 0 || n * m > kMostPairs) return out;
    // run[i][j]: the most pairs among a[head+i..] and b[head+j..] of the middle.
    std::vector<std::vector<std::uint16_t>> run(n + 1, std::vector<std::uint16_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            run[i][j] = same(head + i, head + j) ? static_cast<std::uint16_t>(run[i + 1][j + 1] + 1)
                                                 : std::max(run[i + 1][j], run[i][j + 1]);
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (same(head + i, head + j)) {
            out[head + j] = head + i;
            ++i;
            ++j;
        } else if (run[i + 1][j] >= run[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

}  // namespace

std::vector<MenuUpdate> menuUpdates(const MenuBar& installed, const MenuBar& next) {
    std::vector<MenuUpdate> out;
    const auto pairs = pairMenus(installed, next);
    for (std::size_t i = 0; i < next.menus.size(); ++i) {
        MenuUpdate update;
        update.from = pairs[i];
        if (!update.from) {
            update.kind = MenuUpdate::Kind::Rebuild;
            out.push_back(std::move(update));
            continue;
        }
        const Menu& a = installed.menus[*update.from];
        const Menu& b = next.menus[i];
        if (a == b) {
            update.kind = MenuUpdate::Kind::Keep;
        } else if (a.role == b.role && a.title == b.title && a.autoEnables == b.autoEnables &&
                   sameShape(a.items, b.items, update.states)) {
            update.kind = MenuUpdate::Kind::States;
        } else if (auto edits = a.role == b.role && a.title == b.title && a.autoEnables == b.autoEnables
                                    ? sectionEdits(a.items, b.items)
                                    : std::nullopt) {
            update.kind = MenuUpdate::Kind::Edit;
            update.states.clear();
            update.edits = std::move(*edits);
        } else {
            update.kind = MenuUpdate::Kind::Rebuild;
            update.states.clear();
        }
        out.push_back(std::move(update));
    }
    return out;
}

}  // namespace orvell
