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

bool hasOwnAction(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Separator || item.command == Command::RaiseWindow) return false;
    return item.kind != MenuItem::Kind::Submenu || !item.action.empty();
}

void ownActions(const MenuItem& item, std::vector<std::string>& into) {
    for (const auto& sub : item.items) ownActions(sub, into);
    if (hasOwnAction(item)) into.push_back(item.action);
}

}  // namespace orvell
