#include "menus/menu_bar.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "bridge/callbacks.h"

namespace orvell {

using nlohmann::json;

namespace {

constexpr std::string_view kCommandGlyph = "\u2318";
constexpr std::string_view kShiftGlyph = "\u21e7";
constexpr std::string_view kOptionGlyph = "\u2325";
constexpr std::string_view kBackspaceGlyph = "\u232b";
constexpr std::string_view kReturnGlyph = "\u21a9";

// The last UTF-8 character of a valid text (the last byte when the text is not valid UTF-8).
std::string lastCharacter(const std::string& text) {
    if (text.empty()) return {};
    std::size_t i = text.size() - 1;
    if (isValidUtf8(text)) {
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    }
    return text.substr(i);
}

// Lower case of one character. ASCII letters directly; other letters through their Unicode lower case.
std::string lowerCharacter(const std::string& c) {
    if (c.size() == 1) {
        char ch = c[0];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return std::string(1, ch);
    }
    if (!isValidUtf8(c)) return c;
    gchar* lower = g_utf8_strdown(c.c_str(), static_cast<gssize>(c.size()));
    std::string out = lower ? lower : c;
    g_free(lower);
    // A character whose lower case is several characters keeps its own form: a key is one character.
    return g_utf8_strlen(out.c_str(), -1) == 1 ? out : c;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

MenuItem separator() {
    MenuItem s;
    s.kind = MenuItem::Kind::Separator;
    return s;
}

MenuItem fixed(std::string title, Command command, std::string action, std::string key = {},
               std::uint32_t modifiers = kCommandKey) {
    MenuItem item;
    item.title = std::move(title);
    item.command = command;
    item.action = std::move(action);
    item.key = std::move(key);
    item.modifiers = item.key.empty() ? 0 : modifiers;
    return item;
}

// Page items of `title`, followed by a separator, when the page defines that menu.
bool appendPageItems(const json& webMenus, std::string_view title, std::vector<MenuItem>& into, bool keys,
                     bool honourOff, std::string_view prefix, int* next) {
    auto items = webMenuNamed(webMenus, title);
    if (!items) return false;
    webItems(*items, into, keys, honourOff, prefix, next);
    into.push_back(separator());
    return true;
}

}  // namespace

std::string composed(std::string_view text) {
    std::string in(text);
    if (!isValidUtf8(in)) return in;
    gchar* nfc = g_utf8_normalize(in.data(), static_cast<gssize>(in.size()), G_NORMALIZE_NFC);
    if (!nfc) return in;
    std::string out = nfc;
    g_free(nfc);
    return out;
}

bool sameTitle(std::string_view a, std::string_view b) { return a == b || composed(a) == composed(b); }

bool isReservedTitle(std::string_view title) {
    for (const char* reserved : {kAppName, "파일", "편집", "보기", "창", "도움말"})
        if (sameTitle(title, reserved)) return true;
    return false;
}

std::optional<json> webMenuNamed(const json& webMenus, std::string_view title) {
    if (!webMenus.is_array()) return std::nullopt;
    for (const auto& def : webMenus) {
        if (!def.is_object()) continue;
        auto t = def.find("t");
        if (t == def.end() || !t->is_string() || !sameTitle(t->get_ref<const std::string&>(), title)) continue;
        // Only the first definition with the title counts, also when it has no items.
        auto items = def.find("items");
        if (items == def.end() || !items->is_array()) return std::nullopt;
        return *items;
    }
    return std::nullopt;
}

void webItems(const json& entries, std::vector<MenuItem>& into, bool keys, bool honourOff, std::string_view prefix,
              int* next) {
    if (!entries.is_array()) return;
    for (const auto& entry : entries) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == "-") {
            into.push_back(separator());
            continue;
        }
        if (!entry.is_object()) continue;

        MenuItem item;
        auto text = [&](const char* key) -> std::string {
            auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto flag = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_boolean() && it->get<bool>();
        };
        item.title = text("t");
        bool off = flag("off");
        auto sub = entry.find("sub");
        if (sub != entry.end() && sub->is_array()) {
            item.kind = MenuItem::Kind::Submenu;
            // Entries of a submenu always follow their own "off", whatever menu holds the submenu.
            webItems(*sub, item.items, keys, true, prefix, next);
            item.enabled = !(honourOff && off);
            // A disabled holder needs an action of its own to show as disabled, a checked one to show its
            // check mark.
            if (!item.enabled || flag("ck")) item.action = std::string(prefix) + std::to_string((*next)++);
        } else {
            item.command = Command::WebMenu;
            item.action = std::string(prefix) + std::to_string((*next)++);
            auto id = entry.find("id");
            if (id != entry.end() && id->is_string()) item.commandId = id->get<std::string>();
            item.enabled = !(honourOff && off);
        }
        if (flag("ck")) {
            item.checkable = true;
            item.checked = true;
        }

        std::string shortcut = text("k");
        if (keys && contains(shortcut, kCommandGlyph)) {
            std::string key = lastCharacter(shortcut);
            if (key == kBackspaceGlyph) key = "\b";
            else if (key == kReturnGlyph) key = "\r";
            else key = lowerCharacter(key);
            item.key = key;
            item.modifiers = kCommandKey;
            if (contains(shortcut, kShiftGlyph)) item.modifiers |= kShiftKey;
            if (contains(shortcut, kOptionGlyph)) item.modifiers |= kOptionKey;
        } else if (!shortcut.empty() && item.kind != MenuItem::Kind::Submenu) {
            item.title += "    " + shortcut;
        }
        into.push_back(std::move(item));
    }
}

namespace {
// The start of a page menu's action names: its title's hash, so that the name stays when other menus come
// or go; a menu whose title came before in the same bar (only the first definition of a title counts, so
// it repeats the same items) counts on from it.
std::string pageMenuPrefix(const std::string& title, std::unordered_map<std::string, int>& taken) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : title) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    // The second menu of a hash is "<hash>x2", which no other hash (16 digits) can give.
    int n = ++taken[hex];
    return "page-" + std::string(hex) + (n > 1 ? "x" + std::to_string(n) : std::string()) + "-";
}
}  // namespace

MenuBar buildMenuBar(const std::string& version, bool keepAwake, const json& webMenus) {
    MenuBar bar;
    // Page items are numbered within their menu (see pageMenuPrefix).
    int next = 1;
    std::unordered_map<std::string, int> taken;

    // 1. Application menu.
    {
        Menu m;
        m.role = MenuRole::Application;
        m.items.push_back(fixed("Orvell 정보 (판 " + version + ")", Command::About, "about"));
        m.items.push_back(fixed("업데이트 확인…", Command::CheckUpdate, "check-update"));
        m.items.push_back(separator());
        MenuItem awake = fixed("공연 중 화면 꺼짐·잠자기 막기", Command::ToggleAwake, "keep-awake");
        awake.checkable = true;
        awake.checked = keepAwake;
        m.items.push_back(awake);
        m.items.push_back(separator());
        if (appendPageItems(webMenus, kAppName, m.items, true, true, "page-app-", &(next = 1))) m.autoEnables = false;
        m.items.push_back(fixed("Orvell 가리기", Command::Hide, "hide", "h"));
        m.items.push_back(fixed("Orvell 끝내기", Command::Quit, "quit", "q"));
        bar.menus.push_back(std::move(m));
    }

    // 2. File menu: only the page's items, only when the page defines it.
    if (auto items = webMenuNamed(webMenus, "파일")) {
        Menu m;
        m.role = MenuRole::File;
        m.title = "파일";
        m.autoEnables = false;
        webItems(*items, m.items, true, true, "page-file-", &(next = 1));
        bar.menus.push_back(std::move(m));
    }

    // 3. Edit menu: page shortcuts here are text only, so that they never shadow the editing keys.
    {
        Menu m;
        m.role = MenuRole::Edit;
        m.title = "편집";
        if (appendPageItems(webMenus, "편집", m.items, false, true, "page-edit-", &(next = 1))) m.autoEnables = false;
        m.items.push_back(fixed("오려 두기", Command::Cut, "cut", "x"));
        m.items.push_back(fixed("복사하기", Command::Copy, "copy", "c"));
        m.items.push_back(fixed("붙여넣기", Command::Paste, "paste", "v"));
        m.items.push_back(fixed("모두 고르기", Command::SelectAll, "select-all", "a"));
        bar.menus.push_back(std::move(m));
    }

    // 4. The page's own menus, in the order of its definitions, each filled from the first definition of
    // its title.
    if (webMenus.is_array()) {
        for (const auto& def : webMenus) {
            if (!def.is_object()) continue;
            auto t = def.find("t");
            if (t == def.end() || !t->is_string()) continue;
            const std::string& title = t->get_ref<const std::string&>();
            if (isReservedTitle(title)) continue;
            auto items = webMenuNamed(webMenus, title);
            if (!items) continue;
            Menu m;
            m.role = MenuRole::Page;
            m.title = title;
            m.autoEnables = false;
            webItems(*items, m.items, true, true, pageMenuPrefix(title, taken), &(next = 1));
            bar.menus.push_back(std::move(m));
        }
    }

    // 5. View menu.
    {
        Menu m;
        m.role = MenuRole::View;
        m.title = "보기";
        if (appendPageItems(webMenus, "보기", m.items, true, true, "page-view-", &(next = 1))) m.autoEnables = false;
        m.items.push_back(fixed("새로 고침", Command::ReloadPage, "reload", "r", kCommandKey | kOptionKey));
        m.items.push_back(fixed("Orvell 처음 화면", Command::GoHome, "home"));
        m.items.push_back(separator());
        // Ctrl+= is the usual zoom key where "+" needs Shift; the keypad keys as in browsers.
        MenuItem in = fixed("크게", Command::ZoomIn, "zoom-in", "+");
        in.extraAccels = {"<Control>equal", "<Control>KP_Add"};
        m.items.push_back(in);
        MenuItem out = fixed("작게", Command::ZoomOut, "zoom-out", "-");
        out.extraAccels = {"<Control>KP_Subtract"};
        m.items.push_back(out);
        m.items.push_back(fixed("원래 크기", Command::ZoomReset, "zoom-reset", "0"));
        m.items.push_back(separator());
        m.items.push_back(fixed("브라우저로 열기", Command::OpenInBrowser, "open-in-browser"));
        MenuItem full = fixed("전체 화면", Command::FullScreen, "fullscreen", "f", kCommandKey | kControlKey);
        full.extraAccels = {"F11"};  // the full-screen key of Linux desktops
        m.items.push_back(full);
        bar.menus.push_back(std::move(m));
    }

    // 6. Window menu: automatic enabling stays on, so page items here are enabled whatever "off" says.
    {
        Menu m;
        m.role = MenuRole::Window;
        m.title = "창";
        appendPageItems(webMenus, "창", m.items, true, false, "page-window-", &(next = 1));
        m.items.push_back(fixed("작게 내리기", Command::Minimize, "minimize", "m"));
        bar.menus.push_back(std::move(m));
    }

    // 7. Help menu: only when the page defines it, always last.
    if (auto items = webMenuNamed(webMenus, "도움말")) {
        Menu m;
        m.role = MenuRole::Help;
        m.title = "도움말";
        m.autoEnables = false;
        webItems(*items, m.items, true, true, "page-help-", &(next = 1));
        bar.menus.push_back(std::move(m));
    }
    return bar;
}

std::vector<MenuItem> windowListItems(const std::vector<std::string>& titles) {
    std::vector<MenuItem> out;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        MenuItem item;
        item.title = titles[i];
        item.command = Command::RaiseWindow;
        item.action = "raise-window";
        item.windowIndex = static_cast<int>(i);
        out.push_back(std::move(item));
    }
    return out;
}

std::string acceleratorModifiers(std::uint32_t modifiers) {
    std::string out;
    if (modifiers & kCommandKey) out += "<Control>";
    if (modifiers & kShiftKey) out += "<Shift>";
    if (modifiers & kOptionKey) out += "<Alt>";
    if (modifiers & kControlKey) out += "<Super>";
    return out;
}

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

void collectAliases(const std::vector<MenuItem>& items, std::vector<MenuAlias>& into) {
    for (const auto& item : items) {
        collectAliases(item.items, into);
        if (!hasOwnAction(item)) continue;
        for (std::size_t i = 0; i < item.extraAccels.size(); ++i) {
            MenuAlias alias{item, item.extraAccels[i]};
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

bool hasOwnAction(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Separator || item.command == Command::RaiseWindow) return false;
    return item.kind != MenuItem::Kind::Submenu || !item.action.empty();
}

void ownActions(const MenuItem& item, std::vector<std::string>& into) {
    for (const auto& sub : item.items) ownActions(sub, into);
    if (hasOwnAction(item)) into.push_back(item.action);
}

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
        bound.push_back(alias.accel);
        out.push_back(std::move(alias));
    }
    return out;
}

}  // namespace orvell
