#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menus/menu_edit_plan.h"

using namespace orvell;

namespace {

// An item per word: "-" a separator; otherwise a title whose action is `prefix` + title, with "*" for
// disabled, "+" for a check mark slot and "=K" for the key K (Command held).
MenuItem item(const std::string& word, const std::string& prefix) {
    MenuItem m;
    if (word == "-") {
        m.kind = MenuItem::Kind::Separator;
        return m;
    }
    std::string title = word;
    if (auto eq = title.find('='); eq != std::string::npos) {
        m.key = title.substr(eq + 1);
        m.modifiers = kCommandKey;
        title.erase(eq);
    }
    if (!title.empty() && title.back() == '+') {
        m.checkable = true;
        title.pop_back();
    }
    if (!title.empty() && title.back() == '*') {
        m.enabled = false;
        title.pop_back();
    }
    m.title = title;
    m.command = Command::WebMenu;
    m.action = prefix + title;
    return m;
}

// A menu "T: a b - c": its title, then its items; "@" is the application menu, "W" the Window menu. Action
// names are the menu's title and the item's unless `names` gives the prefix.
Menu menu(const std::string& spec, std::string names = "") {
    Menu m;
    auto colon = spec.find(':');
    m.title = spec.substr(0, colon);
    if (m.title == "@") m.role = MenuRole::Application;
    if (m.title == "W") m.role = MenuRole::Window;
    if (names.empty()) names = m.title + "-";
    std::string rest = colon == std::string::npos ? "" : spec.substr(colon + 1);
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && rest[at] == ' ') ++at;
        auto end = rest.find(' ', at);
        if (end == std::string::npos) end = rest.size();
        if (end > at) m.items.push_back(item(rest.substr(at, end - at), names));
        at = end;
    }
    return m;
}

MenuBar bar(const std::vector<std::string>& menus) {
    MenuBar b;
    for (const auto& m : menus) b.menus.push_back(menu(m));
    return b;
}

std::string accel(const std::string& key, std::uint32_t modifiers) {
    return key.empty() ? std::string() : acceleratorModifiers(modifiers) + key;
}

MenuPlanKeys keys() {
    MenuPlanKeys k;
    k.fixed = {{"show-inspector", "<Control><Shift>i"}};
    k.fixedActions = {"raise-window", "show-inspector"};
    k.ownAccel = &accel;
    return k;
}

std::vector<MenuOp> plan(const MenuBar& before, const MenuBar& after) {
    return menuEditPlan(before, after, menuUpdates(before, after), menuAliases(before, {"<Control><Shift>i"}, &accel),
                        keys());
}

// The plan in short: L(eave) M(ove: the new places) E(nter) D(rop actions) X (drop a menu's actions)
// S(tates) e(dit) R(ebuild, "w" with the window list) A(liases) B(ind keys, "!" when needed) W(indow list)
// N (leave now), each with its menu.
std::string summary(const std::vector<MenuOp>& ops) {
    std::string out;
    for (const auto& o : ops) {
        if (!out.empty()) out += ' ';
        std::string n = std::to_string(o.menu);
        switch (o.kind) {
            case MenuOp::Kind::Leave: out += "L" + n; break;
            case MenuOp::Kind::Move:
                out += "M";
                for (int m : o.moved) out += m < 0 ? std::string("-") : std::to_string(m);
                break;
            case MenuOp::Kind::Enter: out += "E" + n; break;
            case MenuOp::Kind::DropActions: out += "D" + n; break;
            case MenuOp::Kind::DropMenuActions: out += "X" + n; break;
            case MenuOp::Kind::SetStates: out += "S" + n; break;
            case MenuOp::Kind::Edit: out += "e" + n; break;
            case MenuOp::Kind::Rebuild: out += (o.windowList ? "Rw" : "R") + n; break;
            case MenuOp::Kind::SetAliases: out += "A"; break;
            case MenuOp::Kind::BindKeys: out += o.needed ? "B!" : "B"; break;
            case MenuOp::Kind::FillWindowList: out += "W"; break;
            case MenuOp::Kind::LeaveNow: out += "N" + n; break;
        }
    }
    return out;
}

const MenuOp* find(const std::vector<MenuOp>& ops, MenuOp::Kind kind, std::size_t menu = 0) {
    for (const auto& o : ops)
        if (o.kind == kind && o.menu == menu) return &o;
    return nullptr;
}

TEST(MenuEditPlan, EachChangeOfTheBarHasItsOperationsInOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> before, after;
        const char* plan;
    };
    const std::vector<Case> cases = {
        {"the same bar", {"@: about", "A: a b"}, {"@: about", "A: a b"}, "M01 B"},
        {"a menu added in the middle", {"@: x", "A: a", "C: c"}, {"@: x", "A: a", "B: b", "C: c"},
         "M013 E2 R2 B!"},
        {"a menu added at the end", {"@: x", "A: a"}, {"@: x", "A: a", "B: b"}, "M01 E2 R2 B!"},
        // Dropping a menu binds nothing anew: its actions and keys just go.
        {"a menu dropped", {"@: x", "A: a", "B: b", "C: c"}, {"@: x", "A: a", "C: c"}, "L2 M01-2 B"},
        {"menus leave the last first", {"@: x", "A: a", "B: b", "C: c", "D: d"}, {"@: x", "D: d"},
         "L3 L2 L1 M0---1 B"},
        {"only a check mark changed", {"A: a+ b"}, {"A: a b"}, "M0 S0 B!"},
        {"only an enabled flag changed", {"A: a b"}, {"A: a* b"}, "M0 S0 B"},
        {"an item replaced", {"A: a b - c"}, {"A: a x - c"}, "M0 D0 e0 B!"},
        {"a separator added", {"A: a b"}, {"A: a - b"}, "M0 X0 R0 B!"},
        {"the window menu made anew", {"A: a", "W: min"}, {"A: a", "W: min - zoom"}, "M01 X1 Rw1 B! W"},
        {"a menu renamed in place", {"A: a", "B: b"}, {"A: a", "X: b"}, "L1 M0- E1 R1 B!"},
        {"everything new", {}, {"A: a", "W: w"}, "M E0 E1 R0 Rw1 B! W"},
        {"everything gone", {"A: a", "B: b"}, {}, "L1 L0 M-- B"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(plan(bar(c.before), bar(c.after))), c.plan) << c.what;
}

TEST(MenuEditPlan, AnEditDropsTheActionsOfTheItemsItTakesAwayAndNamesTheMenusActionsAfter) {
    MenuBar before = bar({"A: a b c - d"});
    MenuBar after = bar({"A: a x y c - d"});
    auto ops = plan(before, after);
    const MenuOp* drop = find(ops, MenuOp::Kind::DropActions);
    ASSERT_NE(drop, nullptr) << summary(ops);
    EXPECT_EQ(drop->actions, std::vector<std::string>{"A-b"});
    const MenuOp* edit = find(ops, MenuOp::Kind::Edit);
    ASSERT_NE(edit, nullptr);
    ASSERT_EQ(edit->edits.size(), 1u);
    EXPECT_EQ(edit->actions, (std::vector<std::string>{"A-a", "A-x", "A-y", "A-c", "A-d"}));
}

TEST(MenuEditPlan, AnEditThePlatformCannotMakeIsAMenuMadeAnew) {
    MenuBar before = bar({"A: a b"});
    MenuBar after = bar({"A: a x"});
    auto updates = menuUpdates(before, after);
    ASSERT_EQ(updates[0].kind, MenuUpdate::Kind::Edit);
    updates[0].kind = MenuUpdate::Kind::Rebuild;
    updates[0].edits.clear();
    auto ops = menuEditPlan(before, after, updates, {}, keys());
    EXPECT_EQ(summary(ops), "M0 X0 R0 B!");
}

TEST(MenuEditPlan, ALeavingMenuGoesAtOnceWhenOneOfItsActionNamesNowStandsForAnotherItem) {
    // Page items are numbered across the bar: dropping the first page menu gives its names to the next one.
    MenuBar before;
    before.menus = {menu("Cues: go stop", "page-"), menu("Show: lights", "show-")};
    MenuBar after;
    after.menus = {menu("Show: lights", "show-"), menu("Sound: go", "page-")};
    auto ops = plan(before, after);
    EXPECT_EQ(summary(ops), "L0 M-0 E1 R1 B! N0");

    // Names nobody takes: it leaves a few items per turn.
    after.menus = {menu("Show: lights", "show-"), menu("Sound: fade", "snd-")};
    EXPECT_EQ(summary(plan(before, after)), "L0 M-0 E1 R1 B!");
    // Taken by a fixed action of the program.
    before.menus = {menu("Cues: inspector", "show-"), menu("Show: lights", "other-")};
    before.menus[0].items[0].action = "show-inspector";
    after.menus = {menu("Show: lights", "other-")};
    EXPECT_EQ(summary(plan(before, after)), "L0 M-0 B N0");
}

TEST(MenuEditPlan, KeysAreBoundInTheBarsOrderThenTheFixedOnesThenTheSecondKeys) {
    MenuBar after = bar({"A: a=1 b", "B: c=2"});
    after.menus[0].items[1].extraAccels = {"F11"};
    auto ops = plan(bar({}), after);
    const MenuOp* bind = find(ops, MenuOp::Kind::BindKeys);
    ASSERT_NE(bind, nullptr);
    std::vector<std::string> order;
    for (const auto& k : bind->keys) order.push_back(k.action + "=" + k.accel);
    const MenuOp* aliases = find(ops, MenuOp::Kind::SetAliases);
    ASSERT_NE(aliases, nullptr) << summary(ops);
    ASSERT_EQ(aliases->aliases.size(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"A-a=<Control>1", "B-c=<Control>2",
                                               "show-inspector=<Control><Shift>i",
                                               aliases->aliases[0].item.action + "=F11"}));
    // The same second keys as before: they are left as they are.
    EXPECT_EQ(find(plan(after, after), MenuOp::Kind::SetAliases), nullptr);
}

}  // namespace
