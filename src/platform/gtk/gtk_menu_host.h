#pragma once
// The menu bar on GTK: a GMenuModel set as the application's menu bar (shown in application windows and
// exported on the session bus), one GAction on the application per item, accelerators on the application
// so that they answer in every window of the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/window_rules.h"
#include "menus/menu_host.h"
#include "menus/menu_keys.h"
#include "menus/menu_updates.h"
#include "platform/gtk/gobject_ptr.h"

namespace orvell {

class GtkMenuHost final : public MenuHost {
public:
    // How a window of the program answers full screen and minimise (see app/window_rules.h).
    using ViewCommandRule = std::function<ViewCommandAnswer(GtkWindow*, ViewCommand)>;

    // `events` hears of chosen items and, from an idle callback, of windows of the program that came, went
    // or changed their titles. Without `viewCommandAnswer` every window takes full screen and minimise.
    GtkMenuHost(GtkApplication* app, MenuEvents& events, std::function<GtkWindow*()> mainWindow,
                std::function<WebKitWebView*()> mainView, ViewCommandRule viewCommandAnswer = {});
    ~GtkMenuHost() override;
    GtkMenuHost(const GtkMenuHost&) = delete;
    GtkMenuHost& operator=(const GtkMenuHost&) = delete;

    void install(const MenuBar& bar, const std::vector<MenuItem>& windows) override;
    void setWindowList(const std::vector<MenuItem>& windows) override;
    void setChecked(const std::string& action, bool on) override;
    void showAbout(const std::string& version, const std::string& build) override;
    void hideAll() override;
    void edit(EditCommand command) override;
    void toggleFullScreen() override;
    void minimizeActive() override;
    void showInspector() override;

private:
    struct Binding {
        GtkMenuHost* host;
        Command command;
        std::optional<std::string> commandId;
    };
    static void onActivate(GSimpleAction*, GVariant* parameter, gpointer binding) noexcept;
    static void onChangeState(GSimpleAction*, GVariant*, gpointer) noexcept;
    static void onWindowAdded(GtkApplication*, GtkWindow* window, gpointer self) noexcept;
    static void onWindowRemoved(GtkApplication*, GtkWindow*, gpointer self) noexcept;
    static void onTitleChanged(GObject*, GParamSpec*, gpointer self) noexcept;
    static gboolean onIdle(gpointer self) noexcept;
    static gboolean onFill(gpointer self) noexcept;

    void addAction(const MenuItem& item, std::vector<std::string>& names);
    void removeActions(std::vector<std::string>& names);
    void setAccel(const std::string& action, const std::string& accel);
    bool takes(GtkWindow* window, ViewCommand command) const;
    struct Pending {
        int menu;              // the bar's menu it belongs to
        GObjectPtr<GMenu> section;  // held while the item waits for its turn
        MenuItem item;         // what enters: its model entry is made when it enters
        int position = -1;     // where, -1: at the end
    };
    // Appends the items' groups to `into` as sections. `later`, when given, receives the items of the
    // sections (made empty) instead of the sections. The items' actions are bound apart (bindItem).
    void buildSections(GMenu* into, const std::vector<MenuItem>& items, std::deque<Pending>* later = nullptr,
                       int menu = -1);
    GObjectPtr<GMenu> section(int menu, const std::vector<std::pair<std::size_t, std::size_t>>& within,
                              std::size_t section, std::size_t items);
    bool editable(int menu, const std::vector<MenuUpdate::SectionEdit>& edits);
    void edit(int menu, const std::vector<MenuUpdate::SectionEdit>& edits);
    void apply(const Pending& p);
    void dropPending(int menu);   // -1: all
    void flushPending(int menu);
    void fill();
    // One piece of the first menu that left the bar: an item out of it, or the menu itself once empty.
    void leave();
    // The menus that left are taken out at once (the bar's positions are then the installed bar's).
    void finishLeaving();
    // Where the bar's menu `menu` stands in the model, past the menus still leaving it; the end when there
    // are only `menu` menus.
    gint modelIndex(int menu) const;
    gint leavingAt(GMenuModel* menu) const;  // where a leaving menu stands, -1: not there
    bool isLeaving(gint at) const;           // whether the model's entry `at` is a leaving menu
    // The actions of an item and of its submenu's items, their names appended to `names`.
    void bindItem(const MenuItem& item, std::vector<std::string>& names);
    // The model entry of an item (a new reference), with its submenu; it names the item's actions.
    GMenuItem* entryFor(const MenuItem& item);
    void fillWindowSection(const std::vector<MenuItem>& windows);
    void scheduleWindowsChanged();

    GtkApplication* app_;
    MenuEvents& events_;
    std::function<GtkWindow*()> mainWindow_;
    std::function<WebKitWebView*()> mainView_;
    ViewCommandRule viewCommandAnswer_;
    // What is installed: the bar as data, the action names of each of its menus, the second keys' actions
    // and the open-window list. A new bar changes only the menus that differ from it.
    MenuBar installed_;
    std::vector<std::vector<std::string>> menuActions_;
    std::vector<MenuAlias> aliases_;
    std::vector<std::string> aliasActions_;
    std::vector<MenuItem> windows_;
    bool fixedActions_ = false;          // raise-window and show-inspector, bound once
    GMenu* bar_ = nullptr;
    GMenu* windowSection_ = nullptr;     // owned by bar_
    int windowMenu_ = -1;                // the menu holding it
    guint idle_ = 0;
    // Items of menus made anew or edited that are not in the model yet: they enter a few at a time, one
    // main-loop turn after another, in their order (see install()).
    std::deque<Pending> pending_;
    // Menus that left the bar and are still in its model while their items go a few per turn (each one's
    // submenu, a reference of its own): every widget of a long menu destroyed at once holds the main loop
    // as long as making them does. Their actions and keys went at once.
    std::deque<GObjectPtr<GMenuModel>> leaving_;
    std::unordered_set<GMenuModel*> leavingSet_;  // the same menus, to look up
    guint fillIdle_ = 0;
    gulong addedId_ = 0, removedId_ = 0;
};

// GTK accelerator text of a key equivalent ("" when the key has no key symbol).
std::string gtkAccelerator(const std::string& key, std::uint32_t modifiers);

// A title as a model menu's label: labels take "_" as a mnemonic mark, the page's titles are shown as written.
std::string menuLabel(const std::string& title);

}  // namespace orvell
