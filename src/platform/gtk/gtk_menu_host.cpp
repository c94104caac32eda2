// The menu host: the bar's one model, a new bar applied by its edit plan, check marks, and the watch on the
// program's windows for the open-window list. The model's entries are made in gtk_menu_model.cpp, the
// actions and keys behind them in gtk_menu_actions.cpp, the commands on windows in gtk_window_commands.cpp.
#include "platform/gtk/gtk_menu_host.h"

#include "bridge/loop_timing.h"
#include "menus/menu_edit_plan.h"

namespace orvell {

namespace {
constexpr int kFillPriority = GDK_PRIORITY_REDRAW + 10;
}  // namespace

GtkMenuHost::GtkMenuHost(GtkApplication* app, MenuEvents& events, std::function<GtkWindow*()> mainWindow,
                         std::function<WebKitWebView*()> mainView, ViewCommandRule viewCommandAnswer)
    : app_(app),
      events_(events),
      mainWindow_(std::move(mainWindow)),
      mainView_(std::move(mainView)),
      viewCommandAnswer_(std::move(viewCommandAnswer)) {
    // One model for the program's whole run, set before any window exists: a window takes the
    // application's bar when it is made, and follows changes to that model's items, not a new model.
    bar_ = g_menu_new();
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar_));
    addedId_ = g_signal_connect(app_, "window-added", G_CALLBACK(&GtkMenuHost::onWindowAdded), this);
    removedId_ = g_signal_connect(app_, "window-removed", G_CALLBACK(&GtkMenuHost::onWindowRemoved), this);
}

GtkMenuHost::~GtkMenuHost() {
    if (idle_) g_source_remove(idle_);
    dropPending(-1);
    if (fillIdle_) g_source_remove(fillIdle_);
    leaving_.clear();
    g_signal_handler_disconnect(app_, addedId_);
    g_signal_handler_disconnect(app_, removedId_);
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next)
        g_signal_handlers_disconnect_by_data(w->data, this);
    // The actions name this host and live in the application, which outlives it: they leave with it.
    for (auto& names : menuActions_) removeActions(names);
    removeActions(aliasActions_);
    if (fixedActions_) {
        std::vector<std::string> fixed = {"raise-window", "show-inspector"};
        removeActions(fixed);
    }
    if (bar_) g_object_unref(bar_);
}

void GtkMenuHost::install(const MenuBar& bar, const std::vector<MenuItem>& windows) {
    constexpr const char* kInspectorKeys = "<Control><Shift>i";
    if (!fixedActions_) {
        std::vector<std::string> fixed;
        MenuItem raise;
        raise.command = Command::RaiseWindow;
        raise.action = "raise-window";
        addAction(raise, fixed);
        MenuItem inspector;
        inspector.command = Command::ShowInspector;
        inspector.action = "show-inspector";
        addAction(inspector, fixed);
        // No menu item: the inspector is reached with the key web developers know.
        setAccel(inspector.action, kInspectorKeys);
        fixedActions_ = true;
    }

    // Menus still leaving after the bar before go at once: the model's positions are then the installed
    // bar's, which the plan counts in.
    finishLeaving();
    std::vector<MenuUpdate> updates = menuUpdates(installed_, bar);
    for (auto& update : updates) {
        if (update.kind == MenuUpdate::Kind::Edit && !editable(static_cast<int>(*update.from), update.edits)) {
            // Not the model this host made (never expected): the menu is made anew.
            update.kind = MenuUpdate::Kind::Rebuild;
            update.edits.clear();
        }
    }
    MenuPlanKeys keys;
    keys.fixed = {{"show-inspector", kInspectorKeys}};
    keys.fixedActions = {"raise-window", "show-inspector"};
    keys.ownAccel = &gtkAccelerator;
    const std::vector<MenuOp> plan = menuEditPlan(installed_, bar, std::move(updates), aliases_, keys);

    // The application menu has no title of its own: it carries the program's name.
    auto titleOf = [](const Menu& menu) {
        return menu.role == MenuRole::Application ? std::string(kAppName) : menuLabel(menu.title);
    };
    std::vector<GMenuModel*> leftModels(installed_.menus.size(), nullptr);  // held by leaving_
    std::vector<GMenu*> entered(bar.menus.size(), nullptr);                 // held by bar_
    bool remade = false;      // an action was made anew that the plan did not foresee
    bool windowsFilled = false;
    for (const MenuOp& op : plan) {
        const auto at = static_cast<int>(op.menu);
        switch (op.kind) {
            case MenuOp::Kind::Leave: {
                // Its items' widgets, off screen, are updated for its actions going; they go a few per turn
                // (see fill()), and the menu itself once it is empty.
                dropPending(at);
                GMenuModel* menu = g_menu_model_get_item_link(G_MENU_MODEL(bar_), at, G_MENU_LINK_SUBMENU);
                if (menu) {
                    leaving_.push_back(GObjectPtr<GMenuModel>::adopt(menu));
                    leavingSet_.insert(menu);
                    leftModels[op.menu] = menu;
                } else {
                    g_menu_remove(bar_, at);
                }
                removeActions(menuActions_[op.menu]);
                if (windowMenu_ == at) {
                    windowSection_ = nullptr;
                    windowMenu_ = -1;
                }
                break;
            }
            case MenuOp::Kind::Move: {
                std::vector<std::vector<std::string>> actions(bar.menus.size());
                for (std::size_t k = 0; k < op.moved.size(); ++k)
                    if (op.moved[k] >= 0) actions[static_cast<std::size_t>(op.moved[k])] = std::move(menuActions_[k]);
                menuActions_ = std::move(actions);
                for (auto& p : pending_) p.menu = op.moved[static_cast<std::size_t>(p.menu)];
                if (windowMenu_ >= 0) windowMenu_ = op.moved[static_cast<std::size_t>(windowMenu_)];
                break;
            }
            case MenuOp::Kind::Enter:
                entered[op.menu] = g_menu_new();
                g_menu_insert_submenu(bar_, modelIndex(at), titleOf(bar.menus[op.menu]).c_str(),
                                      G_MENU_MODEL(entered[op.menu]));
                g_object_unref(entered[op.menu]);  // the bar holds it
                break;
            case MenuOp::Kind::DropActions: {
                std::vector<std::string> gone = op.actions;
                removeActions(gone);
                break;
            }
            case MenuOp::Kind::DropMenuActions: removeActions(menuActions_[op.menu]); break;
            case MenuOp::Kind::SetStates:
                for (const auto& state : op.states) {
                    const MenuItem& item = state.item;
                    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_), item.action.c_str());
                    if (state.retyped || !a || !G_IS_SIMPLE_ACTION(a)) {
                        // The same menu entry with another kind of action (with or without a check mark).
                        g_action_map_remove_action(G_ACTION_MAP(app_), item.action.c_str());
                        std::vector<std::string> again;
                        addAction(item, again);
                        remade = true;
                        continue;
                    }
                    g_simple_action_set_enabled(G_SIMPLE_ACTION(a), item.enabled);
                    if (g_action_get_state_type(a))
                        g_simple_action_set_state(G_SIMPLE_ACTION(a), g_variant_new_boolean(item.checked));
                }
                break;
            case MenuOp::Kind::Edit:
                edit(at, op.edits);
                menuActions_[op.menu] = op.actions;
                break;
            case MenuOp::Kind::Rebuild: {
                const Menu& menu = bar.menus[op.menu];
                if (windowMenu_ == at) {
                    windowSection_ = nullptr;
                    windowMenu_ = -1;
                }
                // The menu enters the bar with its sections empty; its items follow a few per main-loop
                // turn. Every widget of a long menu at once holds the main loop for tens of milliseconds,
                // and with it the page's callbacks. The items' actions and keys are bound now: they answer
                // before they are drawn.
                dropPending(at);
                GMenu* sections = entered[op.menu] ? G_MENU(g_object_ref(entered[op.menu])) : g_menu_new();
                for (const auto& item : menu.items) bindItem(item, menuActions_[op.menu]);
                buildSections(sections, menu.items, &pending_, at);
                if (op.windowList) {
                    windowSection_ = g_menu_new();
                    windowMenu_ = at;
                    g_menu_append_section(sections, nullptr, G_MENU_MODEL(windowSection_));
                    g_object_unref(windowSection_);  // the menu holds it
                }
                if (!entered[op.menu]) {
                    gint position = modelIndex(at);
                    g_menu_remove(bar_, position);
                    g_menu_insert_submenu(bar_, position, titleOf(menu).c_str(), G_MENU_MODEL(sections));
                }
                g_object_unref(sections);
                break;
            }
            case MenuOp::Kind::SetAliases:
                removeActions(aliasActions_);
                for (const auto& alias : op.aliases) addAction(alias.item, aliasActions_);
                aliases_ = op.aliases;
                break;
            case MenuOp::Kind::BindKeys:
                // Actions bound again went to the back of GTK's order; this touches no widget.
                if (op.needed || remade)
                    for (const auto& key : op.keys) setAccel(key.action, key.accel);
                break;
            case MenuOp::Kind::FillWindowList:
                fillWindowSection(windows);
                windowsFilled = true;
                break;
            case MenuOp::Kind::LeaveNow: {
                GMenuModel* menu = leftModels[op.menu];
                if (!menu) break;  // it had no model of its own and went at once
                if (gint position = leavingAt(menu); position >= 0) g_menu_remove(bar_, position);
                leavingSet_.erase(menu);
                std::erase_if(leaving_, [menu](const auto& held) { return held == menu; });
                break;
            }
        }
    }
    installed_ = bar;
    if (!windowsFilled && windows != windows_) fillWindowSection(windows);
    if ((!pending_.empty() || !leaving_.empty()) && !fillIdle_)
        // After the page's messages and the windows' drawing, before other idle work: the windows keep
        // drawing and the show's callbacks keep coming while a long menu fills.
        fillIdle_ = g_idle_add_full(kFillPriority, &GtkMenuHost::onFill, this, nullptr);
}

void GtkMenuHost::setWindowList(const std::vector<MenuItem>& windows) {
    if (windows != windows_) fillWindowSection(windows);
}

namespace {
bool noteChecked(std::vector<MenuItem>& items, const std::string& action, bool on) {
    for (auto& item : items) {
        if (item.kind != MenuItem::Kind::Separator && item.action == action) {
            item.checked = on;
            return true;
        }
        if (noteChecked(item.items, action, on)) return true;
    }
    return false;
}
}  // namespace

void GtkMenuHost::setChecked(const std::string& action, bool on) {
    // The installed bar as data follows, so that the next bar is compared with what is shown.
    for (auto& menu : installed_.menus)
        if (noteChecked(menu.items, action, on)) break;
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_), action.c_str());
    if (a && G_IS_SIMPLE_ACTION(a) && g_action_get_state_type(a))
        g_simple_action_set_state(G_SIMPLE_ACTION(a), g_variant_new_boolean(on));
}

void GtkMenuHost::scheduleWindowsChanged() {
    if (idle_) return;
    idle_ = g_idle_add(&GtkMenuHost::onIdle, this);
}

gboolean GtkMenuHost::onIdle(gpointer data) noexcept {
    auto* self = static_cast<GtkMenuHost*>(data);
    self->idle_ = 0;
    try {
        self->events_.windowsChanged();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void GtkMenuHost::onWindowAdded(GtkApplication*, GtkWindow* window, gpointer data) noexcept {
    auto* self = static_cast<GtkMenuHost*>(data);
    g_signal_connect(window, "notify::title", G_CALLBACK(&GtkMenuHost::onTitleChanged), self);
    self->scheduleWindowsChanged();
}

void GtkMenuHost::onWindowRemoved(GtkApplication*, GtkWindow* window, gpointer data) noexcept {
    auto* self = static_cast<GtkMenuHost*>(data);
    g_signal_handlers_disconnect_by_data(window, self);
    self->scheduleWindowsChanged();
}

void GtkMenuHost::onTitleChanged(GObject*, GParamSpec*, gpointer data) noexcept {
    static_cast<GtkMenuHost*>(data)->scheduleWindowsChanged();
}

}  // namespace orvell
