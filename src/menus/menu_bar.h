#pragma once
// The menu bar as data: the shell's fixed menus joined with the menus the page defines. Built from
// scratch on every change by one pure function; the platform layer only turns the result into native
// menus and actions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvell {

// Modifier flags of a key equivalent, with the values the original menu items use.
inline constexpr std::uint32_t kCommandKey = 0x100000;
inline constexpr std::uint32_t kOptionKey = 0x80000;
inline constexpr std::uint32_t kControlKey = 0x40000;
inline constexpr std::uint32_t kShiftKey = 0x20000;

// What choosing an item does.
enum class Command {
    None,           // separators and submenu holders
    About,
    CheckUpdate,
    ToggleAwake,
    Hide,
    Quit,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ReloadPage,
    GoHome,
    ZoomIn,
    ZoomOut,
    ZoomReset,
    OpenInBrowser,
    FullScreen,
    Minimize,
    WebMenu,        // a page item: runs the page's command id
    RaiseWindow,    // an entry of the open-window list: `windowIndex`
    ShowInspector,  // no menu item: reached by its key only
};

struct MenuItem {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string title;
    Command command = Command::None;
    // Name of the action behind the item, unique in one bar ("page-view-3" for page items). Empty for
    // separators and for submenu holders that are always enabled.
    std::string action;
    std::optional<std::string> commandId;  // page items: the id handed to the page, when it is a string
    bool enabled = true;
    bool checkable = false;                // shows a check mark slot (keep-awake, page items with "ck")
    bool checked = false;
    // Key equivalent: one character (U+0008 backspace and U+000D return included), empty for none.
    std::string key;
    std::uint32_t modifiers = 0;
    // Further accelerators of the platform's own conventions (F11 for full screen), in GTK syntax.
    std::vector<std::string> extraAccels;
    int windowIndex = -1;
    std::vector<MenuItem> items;           // submenu entries

    bool operator==(const MenuItem&) const = default;
};

enum class MenuRole { Application, File, Edit, Page, View, Window, Help };

struct Menu {
    MenuRole role = MenuRole::Page;
    std::string title;                     // empty for the application menu: the platform shows the name
    bool autoEnables = true;
    std::vector<MenuItem> items;

    bool operator==(const Menu&) const = default;
};

struct MenuBar {
    std::vector<Menu> menus;
};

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

// Whether an item has an action of its own on the desktop: every item but separators, entries of the
// open-window list (one shared action) and holders without an action name.
bool hasOwnAction(const MenuItem& item);

// The actions an item has of its own (see hasOwnAction), its submenu's first, appended to `into`.
void ownActions(const MenuItem& item, std::vector<std::string>& into);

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

inline constexpr const char* kAppName = "Orvell";

// Items of the first definition in `webMenus` titled `title` (canonically equivalent texts are equal),
// or none when no definition has that title or the first one has no "items" array.
std::optional<nlohmann::json> webMenuNamed(const nlohmann::json& webMenus, std::string_view title);

// Appends one item per usable entry of `entries`. `keys` false shows shortcuts as text only. Page items
// are named `prefix` and a number counted on from `*nextAction`.
void webItems(const nlohmann::json& entries, std::vector<MenuItem>& into, bool keys, bool honourOff,
              std::string_view prefix, int* nextAction);

// The whole bar for the program's version, the keep-awake setting and the page's definitions.
MenuBar buildMenuBar(const std::string& version, bool keepAwake, const nlohmann::json& webMenus);

// Entries of the open-window list at the end of the Window menu: one per title, in order.
std::vector<MenuItem> windowListItems(const std::vector<std::string>& titles);

// True when the two texts are canonically equivalent (both compared in composed form).
bool sameTitle(std::string_view a, std::string_view b);
// The composed (NFC) form; text that is not valid UTF-8 is returned unchanged.
std::string composed(std::string_view text);

// Modifier part of a GTK accelerator for a key equivalent: command is Ctrl, option Alt, shift Shift and
// the control key Super (Ctrl is already taken by command).
std::string acceleratorModifiers(std::uint32_t modifiers);

// Reserved titles take page items into built-in menus instead of making menus of their own.
bool isReservedTitle(std::string_view title);

}  // namespace orvell
