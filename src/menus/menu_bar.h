#pragma once
// The menu bar as data: the shell's fixed menus joined with the menus the page defines. Built from
// scratch on every change by one pure function; the platform layer only turns the result into native
// menus and actions. Comparing two bars is in menu_updates.h, the bar's keys in menu_keys.h.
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

// Whether an item has an action of its own on the desktop: every item but separators, entries of the
// open-window list (one shared action) and holders without an action name.
bool hasOwnAction(const MenuItem& item);

// The actions an item has of its own (see hasOwnAction), its submenu's first, appended to `into`.
void ownActions(const MenuItem& item, std::vector<std::string>& into);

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

// Reserved titles take page items into built-in menus instead of making menus of their own.
bool isReservedTitle(std::string_view title);

}  // namespace orvell
