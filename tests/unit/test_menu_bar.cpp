/*
 * Builds menu bars from the JSON a page posts and compares them with expected text, then compares
 * two bars at a time to check how much of the older one a new post leaves standing. The menu tests
 * turn items into short strings through line, lines, titles and pageLines, so a case reads as a
 * table row and a failure prints the menu as it came out. The update tests pass an older and a
 * newer bar to menuUpdates, whose result has one entry per menu of the newer bar, and mostly
 * reduce it to one character per entry. Pointers and references taken from a bar hold until that
 * bar is replaced or its menu list grows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "menus/menu_bar.h"
#include "menus/menu_keys.h"
#include "menus/menu_updates.h"

using namespace orvell;
using nlohmann::json;

namespace {

// One line per item: title, then the key equivalent and flags where they differ from a plain item.
std::string line(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Separator) return "-";
    std::string s = item.title;
    if (item.kind == MenuItem::Kind::Submenu) s += " >";
    if (!item.key.empty()) {
        // Backspace and carriage return get readable names here, because the raw control
        // characters would garble a failure message. The item itself still holds "\b" or "\r": a
        // carriage return with the Control modifier prints as " [<Control>CR]".
        std::string key = item.key == "\b" ? "BS" : item.key == "\r" ? "CR" : item.key;
        s += " [" + acceleratorModifiers(item.modifiers) + key + "]";
    }
    if (!item.enabled) s += " off";
    // "unck" marks an item that has a slot for a check mark but no mark in it. An item that cannot
    // be checked adds nothing, so the two stay distinguishable.
    if (item.checkable) s += item.checked ? " ck" : " unck";
    // The id suffix appears on page items alone, which tells them apart from built-in ones in a
    // mixed list. "#none" keeps a missing id distinct from an empty one, which would print as a
    // bare " #".
    if (item.command == Command::WebMenu) s += item.commandId ? " #" + *item.commandId : " #none";
    return s;
}

std::vector<std::string> lines(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(line(i));
    return out;
}

std::vector<std::string> titles(const MenuBar& bar) {
    std::vector<std::string> out;
    // The application menu is recognised by its role and printed as a fixed word, so the expected
    // lists do not depend on the title it carries.
    for (const auto& m : bar.menus) out.push_back(m.role == MenuRole::Application ? "<app>" : m.title);
    return out;
}

// Returns the first menu whose title matches byte for byte, unlike sameTitle, which also accepts
// other spellings. The pointer leads into the bar's own vector, and it is null when no title
// matches.
const Menu* menuTitled(const MenuBar& bar, const std::string& title) {
    for (const auto& m : bar.menus)
        if (m.title == title) return &m;
    return nullptr;
}

// The items a single page definition `title` with `items` contributes, without the built-in items.
std::vector<std::string> pageLines(const std::string& title, const json& items) {
    MenuBar bar = buildMenuBar("1.4", true, json::array({{{"t", title}, {"items", items}}}));
    // "Orvell" as a definition title addresses the application menu, which is read by its place at
    // the front of the bar instead of by title.
    const Menu* m = title == "Orvell" ? &bar.menus[0] : menuTitled(bar, title);
    if (!m) return {"<no menu>"};
    // Menus with these roles hold page items and nothing built in, so the whole list is returned,
    // separators included.
    if (m->role == MenuRole::Page || m->role == MenuRole::File || m->role == MenuRole::Help) return lines(m->items);
    std::vector<MenuItem> page;
    // The other menus mix page items with built-in ones, so the page's share is picked out by
    // command or by being a submenu. Separators are dropped here, since nothing in them tells a
    // page's own from a built-in one.
    for (const auto& item : m->items)
        if (item.command == Command::WebMenu || item.kind == MenuItem::Kind::Submenu) page.push_back(item);
    return lines(page);
}

}  // namespace

TEST(MenuBar, WithoutPageMenusHoldsTheFourBuiltInMenus) {
    MenuBar bar = buildMenuBar("1.4", true, json::array());
    // 편집, 보기 and 창 are the Edit, View and Window menus; 파일 and 도움말, used further down, are File
    // and Help.
    EXPECT_EQ(titles(bar), (std::vector<std::string>{"<app>", "편집", "보기", "창"}));
    EXPECT_EQ(lines(bar.menus[0].items),
              (std::vector<std::string>{"Orvell 정보 (판 1.4)", "업데이트 확인…", "-", "공연 중 화면 꺼짐·잠자기 막기 ck",
                                        "-", "Orvell 가리기 [<Control>h]", "Orvell 끝내기 [<Control>q]"}));
    EXPECT_EQ(lines(bar.menus[1].items),
              (std::vector<std::string>{"오려 두기 [<Control>x]", "복사하기 [<Control>c]", "붙여넣기 [<Control>v]",
                                        "모두 고르기 [<Control>a]"}));
    EXPECT_EQ(lines(bar.menus[2].items),
              (std::vector<std::string>{"새로 고침 [<Control><Alt>r]", "Orvell 처음 화면", "-", "크게 [<Control>+]",
                                        "작게 [<Control>-]", "원래 크기 [<Control>0]", "-", "브라우저로 열기",
                                        "전체 화면 [<Control><Super>f]"}));
    EXPECT_EQ(lines(bar.menus[3].items), (std::vector<std::string>{"작게 내리기 [<Control>m]"}));
    // The text form shows an item's main key but not its extra ones, so F11 for full screen has to
    // be checked separately.
    EXPECT_EQ(bar.menus[2].items.back().extraAccels, std::vector<std::string>{"F11"});
    // The text above already shows this item as <Control><Alt>; the raw mask is checked as well,
    // so a changed mask fails even if it still rendered the same.
    EXPECT_EQ(bar.menus[2].items[0].modifiers, 0x180000u);
    EXPECT_EQ(bar.menus[2].items.back().modifiers, 0x140000u);
    // Without page items each menu leaves this flag on. OffAndCheckMarks shows it going off in
    // other menus that receive page items, while the Window menu keeps it.
    for (const auto& m : bar.menus) EXPECT_TRUE(m.autoEnables) << m.title;
}

TEST(MenuBar, KeepAwakeCheckMarkFollowsTheSetting) {
    MenuBar bar = buildMenuBar("2.0", false, json::array());
    // Index 3 counts the separator: about, update check, separator, keep-awake. A built-in item
    // added before it moves this index.
    EXPECT_EQ(line(bar.menus[0].items[3]), "공연 중 화면 꺼짐·잠자기 막기 unck");
    EXPECT_EQ(bar.menus[0].items[3].action, "keep-awake");
}

TEST(MenuBar, MenusAreOrderedWhateverTheOrderOfDefinitions) {
    json item = json::array({{{"t", "A"}, {"id", "a"}}});
    // The definitions come deliberately out of order. File and Help go to fixed places near the
    // two ends, while Tools and Cues keep their relative order and land between Edit and View.
    json defs = json::array({{{"t", "도움말"}, {"items", item}}, {{"t", "Tools"}, {"items", item}},
                             {{"t", "파일"}, {"items", item}}, {{"t", "Cues"}, {"items", item}}});
    MenuBar bar = buildMenuBar("1.4", true, defs);
    EXPECT_EQ(titles(bar), (std::vector<std::string>{"<app>", "파일", "편집", "Tools", "Cues", "보기", "창", "도움말"}));
    EXPECT_EQ(bar.menus[1].role, MenuRole::File);
    EXPECT_EQ(bar.menus.back().role, MenuRole::Help);
}

TEST(MenuBar, EntriesOtherThanSeparatorsAndDictionariesLeaveNothing) {
    // Just the exact text "-" makes a separator: "--" and "x" vanish along with the number, the
    // null and the nested array. A dictionary with a title but no id still becomes an item, shown
    // as "#none".
    EXPECT_EQ(pageLines("Tools", json::array({"-", "x", 5, {{"t", "A"}}, nullptr, json::array({1}), "--"})),
              (std::vector<std::string>{"-", "A #none"}));
}

TEST(MenuBar, ShortcutTexts) {
    struct Case {
        const char* menu;
        // Kept as JSON and not as a string, so that a row can post a value of the wrong type, such
        // as the number 5.
        json k;
        const char* want;
    };
    // A text containing ⌘ becomes a key equivalent: the order of the modifier glyphs does not
    // matter and the letter is lowered, also outside ASCII. A text without ⌘ is appended to the
    // title after four spaces and binds nothing. An empty text or a non-string leaves the title
    // alone.
    const Case cases[] = {
        {"Tools", "⌘S", "Save [<Control>s] #save"},
        {"Tools", "⌘s", "Save [<Control>s] #save"},
        {"Tools", "⇧⌘S", "Save [<Control><Shift>s] #save"},
        {"Tools", "⌘⇧S", "Save [<Control><Shift>s] #save"},
        {"Tools", "⌥⌘↩", "Save [<Control><Alt>CR] #save"},
        {"Tools", "⌘⌫", "Save [<Control>BS] #save"},
        {"Tools", "⌘⌃", "Save [<Control>⌃] #save"},        // no control glyph: it is the key itself
        {"Tools", "⌘É", "Save [<Control>é] #save"},
        {"Tools", "F5", "Save    F5 #save"},
        {"Tools", "⇧S", "Save    ⇧S #save"},
        {"Tools", "", "Save #save"},
        {"Tools", 5, "Save #save"},
        {"편집", "⌘S", "Save    ⌘S #save"},               // never a key equivalent in the Edit menu
        {"편집", "F5", "Save    F5 #save"},
        {"Orvell", "⌘S", "Save [<Control>s] #save"},
        {"보기", "⌘S", "Save [<Control>s] #save"},
        {"창", "⌘S", "Save [<Control>s] #save"},
        {"파일", "⌘S", "Save [<Control>s] #save"},
        {"도움말", "⌘S", "Save [<Control>s] #save"},
    };
    for (const auto& c : cases) {
        json items = json::array({{{"t", "Save"}, {"id", "save"}, {"k", c.k}}});
        EXPECT_EQ(pageLines(c.menu, items), std::vector<std::string>{c.want}) << c.menu << " " << c.k.dump();
    }
}

TEST(MenuBar, SubmenusCarryNoCommand) {
    // The holder is given an id and a shortcut on purpose, to show that an entry with "sub" drops
    // both: F5 does not even reach its title as text.
    json items = json::array({{{"t", "More"}, {"id", "more"}, {"k", "F5"},
                               {"sub", json::array({{{"t", "Inner"}, {"id", "in"}, {"k", "⌘I"}}, "-"})}}});
    MenuBar bar = buildMenuBar("1.4", true, json::array({{{"t", "Tools"}, {"items", items}}}));
    // A reference into the bar's items, so it must not be used once bar is assigned again further
    // down.
    const MenuItem& more = menuTitled(bar, "Tools")->items.at(0);
    EXPECT_EQ(line(more), "More >");
    EXPECT_FALSE(more.commandId);
    EXPECT_EQ(more.command, Command::None);
    EXPECT_EQ(lines(more.items), (std::vector<std::string>{"Inner [<Control>i] #in", "-"}));
    // Inside the Edit menu the submenu inherits "text only".
    bar = buildMenuBar("1.4", true, json::array({{{"t", "편집"}, {"items", items}}}));
    EXPECT_EQ(lines(bar.menus[1].items.at(0).items), (std::vector<std::string>{"Inner    ⌘I #in", "-"}));
}

TEST(MenuBar, OffAndCheckMarks) {
    // "Go" posts "yes" and 1 where a boolean is expected. Neither counts as true, so the item
    // stays enabled and gets no check mark slot at all, not even an empty one.
    json items = json::array({{{"t", "Stop"}, {"id", "stop"}, {"off", true}, {"ck", true}},
                              {{"t", "Go"}, {"id", "go"}, {"off", "yes"}, {"ck", 1}},
                              {{"t", "Sub"}, {"off", true}, {"ck", true}, {"sub", json::array({{{"t", "In"}, {"off", true}}})}}});
    struct Case {
        const char* menu;
        std::vector<std::string> want;
        std::vector<std::string> sub;
    };
    const Case cases[] = {
        {"Tools", {"Stop off ck #stop", "Go #go", "Sub > off ck"}, {"In off #none"}},
        {"Orvell", {"Stop off ck #stop", "Go #go", "Sub > off ck"}, {"In off #none"}},
        {"편집", {"Stop off ck #stop", "Go #go", "Sub > off ck"}, {"In off #none"}},
        // The Window menu enables its own page items; a submenu still follows its entries' "off".
        {"창", {"Stop ck #stop", "Go #go", "Sub > ck"}, {"In off #none"}},
    };
    for (const auto& c : cases) {
        MenuBar bar = buildMenuBar("1.4", true, json::array({{{"t", c.menu}, {"items", items}}}));
        const Menu& m = std::string(c.menu) == "Orvell" ? bar.menus[0] : *menuTitled(bar, c.menu);
        std::vector<MenuItem> page;
        // Leaves out the built-in items and the separator between them and the page's, so one
        // expected list serves menus with and without built-in content.
        for (const auto& i : m.items)
            if (i.command == Command::WebMenu || i.kind == MenuItem::Kind::Submenu) page.push_back(i);
        EXPECT_EQ(lines(page), c.want) << c.menu;
        EXPECT_EQ(lines(page.back().items), c.sub) << c.menu;
        EXPECT_FALSE(page.back().action.empty()) << "a checked holder has a state to draw its mark from";
        // The flag matches the rows above: where it stays on, in the Window menu, "Stop" loses its
        // "off"; where it is off, the page's "off" shows.
        EXPECT_EQ(m.autoEnables, std::string(c.menu) == "창") << c.menu;
    }
}

TEST(MenuBar, PageItemsSitBeforeTheBuiltInItemsWithASeparator) {
    json items = json::array({{{"t", "GO"}, {"id", "go"}, {"k", "⌘↩"}}});
    // One item goes to three menus with built-in content, and the fourth gets an empty list, to
    // show that the separator depends on the definition being there and not on its having items.
    MenuBar bar = buildMenuBar("1.4", true, json::array({{{"t", "Orvell"}, {"items", items}},
                                                         {{"t", "보기"}, {"items", items}},
                                                         {{"t", "창"}, {"items", items}},
                                                         {{"t", "편집"}, {"items", json::array()}}}));
    // In the application menu the page's items go in the middle, after the keep-awake group and
    // before the hide and quit group. In the other menus checked here they go to the top.
    EXPECT_EQ(lines(bar.menus[0].items),
              (std::vector<std::string>{"Orvell 정보 (판 1.4)", "업데이트 확인…", "-", "공연 중 화면 꺼짐·잠자기 막기 ck",
                                        "-", "GO [<Control>CR] #go", "-", "Orvell 가리기 [<Control>h]",
                                        "Orvell 끝내기 [<Control>q]"}));
    EXPECT_FALSE(bar.menus[0].autoEnables);
    // Edit is at index 1 here because no File menu was posted.
    EXPECT_EQ(lines(bar.menus[1].items).front(), "-");  // an empty definition still brings its separator
    EXPECT_EQ(lines(bar.menus[2].items).front(), "GO [<Control>CR] #go");
    EXPECT_EQ(lines(bar.menus[2].items).at(1), "-");
    EXPECT_EQ(lines(bar.menus[3].items),
              (std::vector<std::string>{"GO [<Control>CR] #go", "-", "작게 내리기 [<Control>m]"}));
}

TEST(MenuBar, LookupTakesTheFirstDefinitionOfATitle) {
    json a = json::array({{{"t", "A"}, {"id", "a"}}});
    json b = json::array({{{"t", "B"}, {"id", "b"}}});
    struct Case {
        const char* name;
        json defs;
        std::vector<std::string> want;  // titles of the bar
        std::vector<std::string> firstItems;
    };
    // A definition is looked up by title, and the first one found decides for all of that title.
    // With two "Cues", both menus stand in the bar, yet both show "A" and "B" appears nowhere. If
    // the first "Cues" has no items array, neither menu is built, although the second has one. An
    // empty array is enough to bring a menu, as the File rows show; a missing one, a null or an
    // object is not.
    const Case cases[] = {
        {"two of one title", json::array({{{"t", "Cues"}, {"items", a}}, {{"t", "Cues"}, {"items", b}}}),
         {"<app>", "편집", "Cues", "Cues", "보기", "창"}, {"A #a"}},
        {"first without items hides later ones",
         json::array({{{"t", "Cues"}}, {{"t", "Cues"}, {"items", b}}}), {"<app>", "편집", "보기", "창"}, {}},
        {"items not an array", json::array({{{"t", "Cues"}, {"items", {{"t", "x"}}}}}),
         {"<app>", "편집", "보기", "창"}, {}},
        {"title not a string", json::array({{{"t", 5}, {"items", a}}, {{"items", a}}}),
         {"<app>", "편집", "보기", "창"}, {}},
        {"empty title is a title", json::array({{{"t", ""}, {"items", a}}}),
         {"<app>", "편집", "", "보기", "창"}, {"A #a"}},
        {"file without items", json::array({{{"t", "파일"}}}), {"<app>", "편집", "보기", "창"}, {}},
        {"file with empty items", json::array({{{"t", "파일"}, {"items", json::array()}}}),
         {"<app>", "파일", "편집", "보기", "창"}, {}},
        {"help without items", json::array({{{"t", "도움말"}, {"items", nullptr}}}), {"<app>", "편집", "보기", "창"}, {}},
    };
    for (const auto& c : cases) {
        MenuBar bar = buildMenuBar("1.4", true, c.defs);
        EXPECT_EQ(titles(bar), c.want) << c.name;
        // The expected items apply to each page or File menu in the bar, so the two "Cues" menus
        // are both held to the same list. Where a row produces no such menu, the comparison of
        // titles above decides the case.
        for (const auto& m : bar.menus)
            if (m.role == MenuRole::Page || m.role == MenuRole::File) {
                EXPECT_EQ(lines(m.items), c.firstItems) << c.name;
            }
    }
}

TEST(MenuBar, TitlesCompareUnderCanonicalEquivalence) {
    // "편집" written as conjoining jamo (decomposed) is the reserved title; no menu of its own.
    const std::string decomposedEdit = "\u1111\u1167\u11ab\u110c\u1175\u11b8";
    // Makes sure the two spellings really differ in bytes. If an editor or tool had normalised the
    // literal, the rest of the test would pass without showing anything.
    ASSERT_NE(decomposedEdit, "편집");
    json items = json::array({{{"t", "Save"}, {"id", "save"}, {"k", "⌘S"}}});
    MenuBar bar = buildMenuBar("1.4", true, json::array({{{"t", decomposedEdit}, {"items", items}}}));
    EXPECT_EQ(titles(bar), (std::vector<std::string>{"<app>", "편집", "보기", "창"}));
    // The item sits at the top of Edit with its shortcut as text, so the decomposed title took on
    // the Edit menu's rules and not just its place.
    EXPECT_EQ(lines(bar.menus[1].items).front(), "Save    ⌘S #save");

    // Two spellings of one non-reserved title are one title: both menus take the first one's items.
    json other = json::array({{{"t", "Other"}, {"id", "o"}}});
    bar = buildMenuBar("1.4", true, json::array({{{"t", "Cafe\u0301"}, {"items", items}},
                                                 {{"t", "Caf\u00e9"}, {"items", other}}}));
    // Application, Edit, the two spellings of the café title, View and Window make six. The
    // assertion stops the test before the fixed indexes below could miss.
    ASSERT_EQ(bar.menus.size(), 6u);
    EXPECT_EQ(lines(bar.menus[3].items), lines(bar.menus[2].items));

    const std::pair<std::string, std::string> same[] = {{"편집", decomposedEdit}, {"A", "A"}, {"", ""}};
    for (const auto& [a, b] : same) EXPECT_TRUE(sameTitle(a, b)) << a;
    // A title that is merely the beginning of another is a different title.
    EXPECT_FALSE(sameTitle("편집", "편"));
    EXPECT_FALSE(sameTitle("\xff", "\xfe"));  // invalid UTF-8 compares as bytes, without throwing
    EXPECT_TRUE(sameTitle("\xff", "\xff"));
}

TEST(MenuBar, EveryActionNameIsUniqueInOneBar) {
    // The mix covers a plain item, a holder without a state, whose action may be empty, and a
    // disabled holder, which needs an action to carry that state. "C" has neither id nor flags and
    // must still get a name.
    json items = json::array({{{"t", "A"}, {"id", "a"}}, {{"t", "B"}, {"sub", json::array({{{"t", "C"}}})}},
                              {{"t", "D"}, {"off", true}, {"sub", json::array()}}});
    // "Tools" stands twice and both menus take the same items, so a name built from the title and
    // the item's number alone would collide. The Korean title cannot go into an action name as it
    // is.
    json defs = json::array({{{"t", "Orvell"}, {"items", items}},
                             {{"t", "Tools"}, {"items", items}},
                             {{"t", "Tools"}, {"items", items}},
                             {{"t", "조명 큐"}, {"items", items}},
                             {{"t", "창"}, {"items", items}}});
    // A page repeating one title thousands of times: each repeat is a menu of its own, with names of its own.
    for (int i = 0; i < 3000; ++i) defs.push_back({{"t", "Again"}, {"items", json::array({{{"t", "A"}}})}});
    MenuBar bar = buildMenuBar("1.4", true, defs);
    // One set for the whole bar, since names must be unique across menus and submenus, not just
    // within one list.
    std::set<std::string> seen;
    // Held in a std::function because the lambda calls itself by this name for submenus; a lambda
    // stored with plain auto could not.
    std::function<void(const std::vector<MenuItem>&)> walk = [&](const std::vector<MenuItem>& list) {
        for (const auto& i : list) {
            if (!i.action.empty()) {
                // insert reports false when the name is already in the set, so a duplicate fails
                // at its second appearance.
                EXPECT_TRUE(seen.insert(i.action).second) << i.action;
                // A desktop action name: letters, digits, '-' and '.' only, whatever the menu's title.
                EXPECT_TRUE(std::all_of(i.action.begin(), i.action.end(), [](char c) {
                    // The ranges are written out so that the result does not depend on the locale,
                    // and a byte of a UTF-8 title, which may be a negative char, simply fails the
                    // test.
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
                })) << i.action;
            }
            if (i.kind == MenuItem::Kind::Item) {
                EXPECT_FALSE(i.action.empty()) << i.title;
            }
            walk(i.items);
        }
    };
    for (const auto& m : bar.menus) walk(m.items);
}

TEST(MenuBar, WindowList) {
    auto items = windowListItems({"Orvell — Show", "Panel"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].title, "Panel");
    // The index counts from zero in the order of the titles passed in, so the second window is 1.
    EXPECT_EQ(items[1].windowIndex, 1);
    EXPECT_EQ(items[0].command, Command::RaiseWindow);
}

namespace {

// Two page menus, "Cues" and "Show", each with four items and the holder "More". The callback
// edits the JSON before it is returned, so d[1]["items"][4] is the holder under "Show". An empty
// callback leaves the definitions unchanged. The ids repeat in both menus.
json cueMenus(const std::function<void(json&)>& change = {}) {
    json defs = json::array();
    for (const char* title : {"Cues", "Show"}) {
        json items = json::array();
        for (int i = 0; i < 4; ++i)
            items.push_back({{"t", std::string(title) + " " + std::to_string(i)}, {"id", "c" + std::to_string(i)},
                             {"ck", i == 0}});
        // The holder's "ck" is present but false, so a case can switch it on by changing one
        // value.
        items.push_back({{"t", "More"}, {"ck", false}, {"sub", json::array({{{"t", "Deep"}, {"id", "d"}}})}});
        defs.push_back({{"t", title}, {"items", items}});
    }
    if (change) change(defs);
    return defs;
}

// One letter per menu of the newer bar: k kept, s new states, e edited, R rebuilt in place of a
// paired menu, n new without a pair. A menu that left has no letter, because updates hold no entry
// for it.
std::string kinds(const std::vector<MenuUpdate>& updates) {
    std::string out;
    for (const auto& u : updates)
        out += u.kind == MenuUpdate::Kind::Keep     ? 'k'
               : u.kind == MenuUpdate::Kind::States ? 's'
               : u.kind == MenuUpdate::Kind::Edit   ? 'e'
               : u.from                             ? 'R'
                                                    : 'n';
    return out;
}

}  // namespace

// A page posts its menus again after every cue, mostly unchanged: only what differs is redrawn.
TEST(MenuUpdates, OnlyWhatChangedIsRedrawn) {
    MenuBar before = buildMenuBar("1.4", true, cueMenus());
    // Subtracting the start of the vector turns the pointer into an index. The cases below keep
    // the number and order of menus, so the index fits the older and the newer bar alike.
    auto cues = static_cast<std::size_t>(menuTitled(before, "Cues") - before.menus.data());
    auto show = static_cast<std::size_t>(menuTitled(before, "Show") - before.menus.data());
    // Builds the expected string with one menu changed. The bar is application, Edit, Cues, Show,
    // View, Window, so at(show, 'e') gives "kkkekk".
    auto at = [&](std::size_t menu, char kind) {
        std::string all(before.menus.size(), 'k');
        all[menu] = kind;
        return all;
    };
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool keepAwake;
        std::string expected;
    };
    // The rows run from cheap to costly changes. A mark or "off" changes states; a title needs an
    // edit; a separator changes the groups and forces a rebuild. Renaming the menu breaks its
    // pairing, so it counts as new. Keep-awake belongs to the application menu at index 0 and
    // touches no page menu.
    const std::vector<Case> cases = {
        {"the same definitions", {}, true, std::string(before.menus.size(), 'k')},
        {"a check mark", [](json& d) { d[0]["items"][1]["ck"] = true; }, true, at(cues, 's')},
        {"an item turned off", [](json& d) { d[1]["items"][2]["off"] = true; }, true, at(show, 's')},
        {"an item's title", [](json& d) { d[1]["items"][2]["t"] = "Show two"; }, true, at(show, 'e')},
        {"a separator", [](json& d) { d[1]["items"].insert(d[1]["items"].begin() + 2, "-"); }, true, at(show, 'R')},
        {"a menu's title", [](json& d) { d[1]["t"] = "Shows"; }, true, at(show, 'n')},
        {"a check mark taken away", [](json& d) { d[1]["items"][0]["ck"] = false; }, true, at(show, 's')},
        {"keep-awake switched off", {}, false, at(0, 's')},
    };
    for (const auto& c : cases) {
        MenuBar after = buildMenuBar("1.4", c.keepAwake, cueMenus(c.change));
        EXPECT_EQ(kinds(menuUpdates(before, after)), c.expected) << c.what;
    }

    // Page actions are numbered within their menu: an item added to the first page menu leaves the later
    // menu as it is, and one added at the start of a menu renumbers only that menu's items.
    MenuBar grown = buildMenuBar("1.4", true, cueMenus([](json& d) { d[0]["items"].push_back({{"t", "New"}}); }));
    EXPECT_EQ(kinds(menuUpdates(before, grown)), at(cues, 'e'));
    MenuBar first = buildMenuBar("1.4", true, cueMenus([](json& d) {
        // Written as json::object because insert also has an overload for a brace list, which
        // would insert the list's elements instead of one dictionary.
        d[1]["items"].insert(d[1]["items"].begin(), json::object({{"t", "New"}}));
    }));
    auto updates = menuUpdates(before, first);
    EXPECT_EQ(kinds(updates), at(show, 'e'));
    ASSERT_EQ(updates[show].edits.size(), 1u);
    // A new item at the front shifts the numbering, so the changed run covers the whole group: the
    // four items and the holder go, and the same five come back together with the new one.
    EXPECT_EQ(updates[show].edits[0].gone.size(), 5u);
    EXPECT_EQ(updates[show].edits[0].added.size(), 6u);
    // A submenu holder's check mark is drawn in its title (and gives it an action, which renumbers the page
    // actions after it).
    MenuBar holder = buildMenuBar("1.4", true, cueMenus([](json& d) { d[1]["items"][4]["ck"] = true; }));
    EXPECT_EQ(kinds(menuUpdates(before, holder)), at(show, 'e'));
}

// A page that adds or drops a menu: the menus both bars share are paired (in order, by role and title) and
// updated as above, a menu without a pair is new, and an installed one left without a pair leaves.
TEST(MenuUpdates, MenusArePairedByTitleInOrder) {
    // Each character stands for one menu with that title, and '@' also gets the application role.
    // The single item takes its action from the title, so menus of equal title are equal
    // throughout and a pair comes out as kept.
    auto bar = [](const std::string& titles) {
        MenuBar b;
        for (char t : titles) {
            Menu m;
            m.title = std::string(1, t);
            if (t == '@') m.role = MenuRole::Application;
            MenuItem item;
            item.title = "item";
            item.action = "page-" + m.title;
            m.items.push_back(item);
            b.menus.push_back(m);
        }
        return b;
    };
    // Writes, for each menu of the newer bar, the index of its partner in the older one, '-' for
    // none and '#' for an index of ten or more.
    auto pairs = [](const std::vector<MenuUpdate>& updates) {
        std::string out;
        for (const auto& u : updates) out += !u.from ? '-' : *u.from < 10 ? static_cast<char>('0' + *u.from) : '#';
        return out;
    };
    struct Case {
        const char* what;
        std::string before, after, pairs;
    };
    // Partner indexes must rise from left to right. For "@ABC" to "@ACB" that allows C (3) or B
    // (2) to stay but not both, and the result "013-" keeps C and makes B anew. For "@AAB" to
    // "@AB" the first A is taken, so index 2 is missing from "013": that menu leaves.
    const std::vector<Case> cases = {
        {"the same menus", "@ABC", "@ABC", "0123"},
        {"one added in the middle", "@ABC", "@AXBC", "01-23"},
        {"one added at the end", "@ABC", "@ABCX", "0123-"},
        {"one dropped", "@ABC", "@AC", "013"},
        {"one renamed", "@ABC", "@AXC", "01-3"},
        {"one added and another dropped", "@ABCD", "@XACD", "0-134"},
        {"two swapped: one of them stays", "@ABC", "@ACB", "013-"},
        {"a repeated title", "@AAB", "@AB", "013"},
        {"all new", "", "@AB", "---"},
        {"all gone", "@AB", "", ""},
    };
    for (const auto& c : cases) {
        MenuBar before = bar(c.before);
        MenuBar after = bar(c.after);
        auto updates = menuUpdates(before, after);
        // Must hold before the loop below means anything: the entries follow the newer bar, so
        // "all gone" gives an empty list.
        ASSERT_EQ(updates.size(), after.menus.size()) << c.what;
        EXPECT_EQ(pairs(updates), c.pairs) << c.what;
        for (const auto& u : updates)
            EXPECT_EQ(u.kind, u.from ? MenuUpdate::Kind::Keep : MenuUpdate::Kind::Rebuild) << c.what;
    }
    // A paired menu is updated like any other: one that also changed its items is edited.
    MenuBar grown = bar("@AXBC");
    // In "@AXBC" index 3 is B. Its title as a menu is unchanged, so it pairs with the older B, and
    // the renamed item then makes it an edit: "kknek".
    grown.menus[3].items[0].title = "renamed";
    EXPECT_EQ(kinds(menuUpdates(bar("@ABC"), grown)), "kknek");

    // A page menu put between two others: they keep their items and actions, only the new one is drawn.
    MenuBar two = buildMenuBar("1.4", true, cueMenus());
    MenuBar three = buildMenuBar("1.4", true, cueMenus([](json& d) {
        d.insert(d.begin() + 1, json{{"t", "Lights"}, {"items", json::array({json{{"t", "Blackout"}, {"id", "bo"}}})}});
    }));
    std::string expected;
    // "Show" moves one place to the right but is expected as 'k', which holds as long as its
    // action names do not depend on where the menu stands in the bar.
    for (const auto& m : three.menus) expected += m.title == "Lights" ? 'n' : 'k';
    EXPECT_EQ(kinds(menuUpdates(two, three)), expected);

    // The first post of a page keeps the menus the program starts with: only the page's menus are new.
    MenuBar launch = buildMenuBar("1.4", true, json::array());
    MenuBar first = buildMenuBar("1.4", true, cueMenus());
    auto updates = menuUpdates(launch, first);
    // Collects the partners as a set, so two new menus claiming the same old one would leave it
    // too small for the size check after the loop.
    std::set<std::size_t> kept;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (updates[i].from) kept.insert(*updates[i].from);
        EXPECT_EQ(updates[i].from.has_value(), first.menus[i].role != MenuRole::Page) << first.menus[i].title;
    }
    EXPECT_EQ(kept.size(), launch.menus.size());
    // Menus beyond all reason (a hostile page) are not searched for pairs: only those both bars begin and
    // end with are paired.
    MenuBar many = bar("@A");
    MenuBar other = bar("@A");
    for (int i = 0; i < 300; ++i) {
        many.menus.push_back(bar("M").menus[0]);
        other.menus.push_back(bar("N").menus[0]);
    }
    many.menus.push_back(bar("Z").menus[0]);
    other.menus.push_back(bar("Z").menus[0]);
    auto big = menuUpdates(many, other);
    // Both bars hold 303 menus: "@A", 300 of one title and "Z". The first 302 characters show the
    // common start and the unpaired middle; the last partner has index 302, which pairs would
    // print as '#', so it is checked by number below.
    EXPECT_EQ(pairs(big).substr(0, 302), "01" + std::string(300, '-'));
    ASSERT_TRUE(big.back().from);
    EXPECT_EQ(*big.back().from, many.menus.size() - 1);
}

TEST(MenuUpdates, StatesNameTheActionsAndTheirNewValues) {
    MenuBar before = buildMenuBar("1.4", true, cueMenus());
    MenuBar after = buildMenuBar("1.4", true, cueMenus([](json& d) {
        // Item 0 loses its mark and item 3 is disabled, two changes of different kinds in one menu
        // that still need no more than new states.
        d[0]["items"][0]["ck"] = false;
        d[0]["items"][3]["off"] = true;
    }));
    auto cues = static_cast<std::size_t>(menuTitled(before, "Cues") - before.menus.data());
    auto updates = menuUpdates(before, after);
    ASSERT_EQ(updates[cues].kind, MenuUpdate::Kind::States);
    const auto& items = menuTitled(after, "Cues")->items;
    // Returns a copy of the item with that title from the newer bar. The title must be there,
    // since the search result is dereferenced unchecked.
    auto item = [&](const std::string& title) {
        return *std::find_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.title == title; });
    };
    const auto& states = updates[cues].states;
    ASSERT_EQ(states.size(), 2u);
    // A state carries the complete item as it now is, and states come in menu order, so item 0 is
    // listed before item 3.
    EXPECT_EQ(states[0].item, item("Cues 0"));
    EXPECT_TRUE(states[0].retyped);   // no check mark slot any more
    EXPECT_EQ(states[1].item, item("Cues 3"));
    EXPECT_FALSE(states[1].item.enabled);
    // Disabling an item leaves the kind of its action alone, unlike losing the check mark slot
    // above.
    EXPECT_FALSE(states[1].retyped);
}

// A menu whose groups stayed has only the run of changed items in each group replaced, between what stays
// before and after it.
TEST(MenuUpdates, EditsReplaceOnlyTheChangedRunOfEachGroup) {
    // A bar with a single menu, where "-" starts a new group. The action comes from the title, so
    // a different title means a different item, and equal titles give equal items.
    auto menu = [](std::vector<std::string> titles) {
        Menu m;
        m.title = "Cues";
        for (const auto& t : titles) {
            MenuItem item;
            if (t == "-") {
                item.kind = MenuItem::Kind::Separator;
            } else {
                item.title = t;
                item.action = "page-" + t;
            }
            m.items.push_back(item);
        }
        return MenuBar{{m}};
    };
    struct Case {
        const char* what;
        std::vector<std::string> after;
        // Per edit: group, position, titles gone, titles added.
        std::vector<std::tuple<std::size_t, std::size_t, std::vector<std::string>, std::vector<std::string>>> edits;
    };
    const std::vector<std::string> before = {"a", "b", "c", "-", "d", "e"};
    // An edit is what remains between the common start and the common end of a group. For "a b c"
    // to "a b b c" the start "a b" and the end "c" match, leaving one "b" to add at position 2,
    // not 1. Position 2 in group 1 is past "d" and "e", so "f" is appended. An emptied group still
    // counts, because its separator stays, so the number of groups is unchanged.
    const std::vector<Case> cases = {
        {"one renamed", {"a", "B", "c", "-", "d", "e"}, {{0, 1, {"b"}, {"B"}}}},
        {"one added at the end", {"a", "b", "c", "-", "d", "e", "f"}, {{1, 2, {}, {"f"}}}},
        {"one added at the start", {"x", "a", "b", "c", "-", "d", "e"}, {{0, 0, {}, {"x"}}}},
        {"two taken away", {"a", "-", "d", "e"}, {{0, 1, {"b", "c"}, {}}}},
        {"a change in each group", {"a", "b", "C", "-", "D", "e"}, {{0, 2, {"c"}, {"C"}}, {1, 0, {"d"}, {"D"}}}},
        {"a group emptied", {"-", "d", "e"}, {{0, 0, {"a", "b", "c"}, {}}}},
        {"a repeated title", {"a", "b", "b", "c", "-", "d", "e"}, {{0, 2, {}, {"b"}}}},
    };
    for (const auto& c : cases) {
        auto updates = menuUpdates(menu(before), menu(c.after));
        ASSERT_EQ(updates.size(), 1u) << c.what;
        ASSERT_EQ(updates[0].kind, MenuUpdate::Kind::Edit) << c.what;
        // Stops the case on a wrong count before the loop indexes both lists together.
        ASSERT_EQ(updates[0].edits.size(), c.edits.size()) << c.what;
        for (std::size_t k = 0; k < c.edits.size(); ++k) {
            const auto& e = updates[0].edits[k];
            // Hides the file's own titles inside this loop: that one takes a bar, this one the
            // items of an edit.
            auto titles = [](const std::vector<MenuItem>& items) {
                std::vector<std::string> out;
                for (const auto& i : items) out.push_back(i.title);
                return out;
            };
            EXPECT_EQ(e.section, std::get<0>(c.edits[k])) << c.what;
            EXPECT_EQ(e.at, std::get<1>(c.edits[k])) << c.what;
            EXPECT_EQ(titles(e.gone), std::get<2>(c.edits[k])) << c.what;
            EXPECT_EQ(titles(e.added), std::get<3>(c.edits[k])) << c.what;
        }
    }
    // A separator more or less: the menu is made anew.
    EXPECT_EQ(menuUpdates(menu(before), menu({"a", "b", "-", "c", "-", "d", "e"}))[0].kind, MenuUpdate::Kind::Rebuild);
    // Without the separator two groups become one, so positions counted by group no longer
    // correspond.
    EXPECT_EQ(menuUpdates(menu(before), menu({"a", "b", "c", "d", "e"}))[0].kind, MenuUpdate::Kind::Rebuild);

    // A long cue list under one holder: a changed cue is edited inside the submenu, the holder stays. A
    // holder that changed itself (or whose submenu gained a separator) is replaced whole.
    auto withList = [&](const std::string& holderTitle, std::vector<std::string> cues) {
        MenuBar bar = menu({"a", "-", "d"});
        // Starts from an ordinary item, so the list of cues must not be empty. What makes it a
        // holder is set next, and its action is cleared because a holder without a state has none.
        MenuItem holder = menu(cues).menus[0].items[0];
        holder.kind = MenuItem::Kind::Submenu;
        holder.title = holderTitle;
        holder.action.clear();
        holder.items = menu(cues).menus[0].items;
        bar.menus[0].items.insert(bar.menus[0].items.begin() + 2, holder);   // the second group's first item
        return bar;
    };
    auto inList = menuUpdates(withList("Jump to", {"1", "2", "3", "-", "4"}), withList("Jump to", {"1", "2*", "3", "-", "4"}));
    ASSERT_EQ(inList[0].kind, MenuUpdate::Kind::Edit);
    ASSERT_EQ(inList[0].edits.size(), 1u);
    const auto& e = inList[0].edits[0];
    // The path to the submenu as group and position at each level: the holder is the first item of
    // the second group, hence {1, 0}. The section and position that follow are counted inside that
    // submenu, where "2" is at position 1 of group 0.
    EXPECT_EQ(e.within, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}}));
    EXPECT_EQ(e.section, 0u);
    EXPECT_EQ(e.at, 1u);
    ASSERT_EQ(e.added.size(), 1u);
    EXPECT_EQ(e.added[0].title, "2*");
    for (const auto& [what, after] : std::vector<std::pair<const char*, MenuBar>>{
             {"the holder's title", withList("Go to", {"1", "2", "3", "-", "4"})},
             {"a separator in its submenu", withList("Jump to", {"1", "-", "2", "3", "-", "4"})}}) {
        auto whole = menuUpdates(withList("Jump to", {"1", "2", "3", "-", "4"}), after);
        ASSERT_EQ(whole[0].kind, MenuUpdate::Kind::Edit) << what;
        ASSERT_EQ(whole[0].edits.size(), 1u) << what;
        // An empty path places the edit in the menu itself: group 1 there, with one item out and
        // one in, which is the holder along with its submenu.
        EXPECT_TRUE(whole[0].edits[0].within.empty()) << what;
        EXPECT_EQ(whole[0].edits[0].section, 1u) << what;
        EXPECT_EQ(whole[0].edits[0].gone.size(), 1u) << what;
        EXPECT_EQ(whole[0].edits[0].added.size(), 1u) << what;
    }
}

TEST(MenuUpdates, SecondKeysGiveWayToOwnKeysAndToEarlierOnes) {
    // The plus sign turns the lambda into a plain function pointer. An item without a key gives an
    // empty string and not its modifiers alone.
    auto accel = +[](const std::string& key, std::uint32_t modifiers) {
        return key.empty() ? std::string() : acceleratorModifiers(modifiers) + key;
    };
    MenuBar bar = buildMenuBar("1.4", true, json::array());
    auto names = [](const std::vector<MenuAlias>& aliases) {
        std::vector<std::string> out;
        for (const auto& a : aliases) out.push_back(a.item.action + "=" + a.accel);
        return out;
    };
    // No keys are reserved in this call, so the result is the full list that the later calls are
    // measured against.
    auto all = menuAliases(bar, {}, accel);
    ASSERT_GE(all.size(), 3u);
    for (const auto& a : all) {
        // Each alias is a separate item that carries none of the original's keys. Its action
        // contains "-key", which sets it apart from the command it repeats.
        EXPECT_TRUE(a.item.key.empty()) << a.item.action;
        EXPECT_TRUE(a.item.extraAccels.empty()) << a.item.action;
        EXPECT_NE(a.item.action.find("-key"), std::string::npos) << a.item.action;
    }
    // A key taken by the program itself is not given to a second key.
    auto taken = menuAliases(bar, {all[0].accel}, accel);
    // Reserving one key removes exactly one alias, which also shows that no two aliases in the
    // full list share that key.
    EXPECT_EQ(taken.size(), all.size() - 1) << testing::PrintToString(names(taken));
    for (const auto& a : taken) EXPECT_NE(a.accel, all[0].accel);
    // Two commands with the same second key: the first in the bar keeps it.
    MenuItem twin = all[0].item;
    twin.action = "twin";
    twin.extraAccels = {all[0].accel};
    bar.menus.back().items.push_back(twin);
    auto twice = menuAliases(bar, {}, accel);
    // The list must be the same as before, order included: the original keeps its key and the twin
    // gets no entry.
    EXPECT_EQ(names(twice), names(all));
}
