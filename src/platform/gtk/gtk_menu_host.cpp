#include "platform/gtk/gtk_menu_host.h"

#include <algorithm>

#include "bridge/loop_timing.h"
#include "menus/menu_edit_plan.h"
#include "platform/gtk/gtk_dialogs.h"

namespace orvell {

namespace {

// Labels of model menus take "_" as a mnemonic mark; the page's titles are shown as written.
std::string label(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

GtkWindow* activeWindow(GtkApplication* app) { return gtk_application_get_active_window(app); }

constexpr int kFillPriority = GDK_PRIORITY_REDRAW + 10;

}  // namespace

std::string gtkAccelerator(const std::string& key, std::uint32_t modifiers) {
    if (key.empty()) return {};
    guint keyval = 0;
    if (key == "\b") {
        keyval = GDK_KEY_BackSpace;
    } else if (key == "\r") {
        keyval = GDK_KEY_Return;
    } else if (g_utf8_validate(key.c_str(), static_cast<gssize>(key.size()), nullptr)) {
        keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(key.c_str())));
    }
    const char* name = keyval ? gdk_keyval_name(keyval) : nullptr;
    if (!name) return {};
    std::string accel = acceleratorModifiers(modifiers) + name;
    guint parsedKey = 0;
    GdkModifierType parsedMods{};
    gtk_accelerator_parse(accel.c_str(), &parsedKey, &parsedMods);
    return parsedKey ? accel : std::string();
}

GtkMenuHost::GtkMenuHost(GtkApplication* app, std::function<GtkWindow*()> mainWindow,
                         std::function<WebKitWebView*()> mainView)
    : app_(app), mainWindow_(std::move(mainWindow)), mainView_(std::move(mainView)) {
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
    if (bar_) g_object_unref(bar_);
}

void GtkMenuHost::addAction(const MenuItem& item, std::vector<std::string>& names) {
    GSimpleAction* action;
    if (item.command == Command::RaiseWindow) {
        action = g_simple_action_new(item.action.c_str(), G_VARIANT_TYPE_INT32);
    } else if (item.checkable || item.kind == MenuItem::Kind::Submenu) {
        // A boolean state draws the check mark; a submenu holder's action only says whether it opens.
        action = g_simple_action_new_stateful(item.action.c_str(), nullptr, g_variant_new_boolean(item.checked));
        // The check mark follows the program's state, never a click or a remote request on its own.
        g_signal_connect(action, "change-state", G_CALLBACK(&GtkMenuHost::onChangeState), nullptr);
    } else {
        action = g_simple_action_new(item.action.c_str(), nullptr);
    }
    g_simple_action_set_enabled(action, item.enabled);
    if (item.kind != MenuItem::Kind::Submenu) {
        auto* binding = new Binding{this, item.command, item.commandId};
        g_signal_connect_data(action, "activate", G_CALLBACK(&GtkMenuHost::onActivate), binding,
                              +[](gpointer data, GClosure*) noexcept { delete static_cast<Binding*>(data); },
                              GConnectFlags{});
    }
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    names.push_back(item.action);
    // Further keys of the same command go on actions of their own (GTK 3 answers only the first
    // accelerator of an application action from the keyboard), bound once the whole bar is known.
    setAccel(item.action, gtkAccelerator(item.key, item.modifiers));
}

void GtkMenuHost::removeActions(std::vector<std::string>& names) {
    const char* none[] = {nullptr};
    for (const auto& name : names) {
        g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
        gtk_application_set_accels_for_action(app_, ("app." + name).c_str(), none);
    }
    names.clear();
}

void GtkMenuHost::setAccel(const std::string& action, const std::string& accel) {
    if (accel.empty()) return;
    const char* list[] = {accel.c_str(), nullptr};
    // Another action may already answer the same keys; as in the original menu search, both stay bound and
    // GTK picks one, so no key is taken away from the other.
    gtk_application_set_accels_for_action(app_, ("app." + action).c_str(), list);
}

void GtkMenuHost::bindItem(const MenuItem& item, std::vector<std::string>& names) {
    for (const auto& sub : item.items) bindItem(sub, names);
    if (hasOwnAction(item)) addAction(item, names);
}

GMenuItem* GtkMenuHost::entryFor(const MenuItem& item) {
    GMenuItem* entry;
    if (item.kind == MenuItem::Kind::Submenu) {
        GMenu* sub = g_menu_new();
        buildSections(sub, item.items);
        // GTK 3 draws no check mark beside an item that opens a submenu, whatever its state: the mark goes
        // into the title.
        std::string title = item.checkable && item.checked ? "✓ " + item.title : item.title;
        entry = g_menu_item_new_submenu(label(title).c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        if (!item.action.empty()) {
            // A holder's check state is also its "action"'s, for whoever reads the menu model; that action
            // does nothing when chosen (the holder only opens its submenu).
            const char* attribute = item.checkable ? G_MENU_ATTRIBUTE_ACTION : "submenu-action";
            g_menu_item_set_attribute(entry, attribute, "s", ("app." + item.action).c_str());
        }
        return entry;
    }
    std::string detailed = "app." + item.action;
    entry = g_menu_item_new(label(item.title).c_str(), nullptr);
    if (item.command == Command::RaiseWindow)
        g_menu_item_set_action_and_target_value(entry, detailed.c_str(), g_variant_new_int32(item.windowIndex));
    else
        g_menu_item_set_detailed_action(entry, detailed.c_str());
    std::string accel = gtkAccelerator(item.key, item.modifiers);
    if (!accel.empty()) g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
    return entry;
}

// Separators become section boundaries, the model's way of drawing a line between groups.
void GtkMenuHost::buildSections(GMenu* menu, const std::vector<MenuItem>& items, std::deque<Pending>* later,
                                int menuIndex) {
    GMenu* section = g_menu_new();
    auto flush = [&] {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const auto& item : items) {
        if (item.kind == MenuItem::Kind::Separator) {
            flush();
            continue;
        }
        if (later) {
            later->push_back(Pending{menuIndex, GObjectPtr<GMenu>::ref(section), item});
            continue;
        }
        GMenuItem* entry = entryFor(item);
        g_menu_append_item(section, entry);
        g_object_unref(entry);
    }
    flush();
    g_object_unref(section);
}

void GtkMenuHost::apply(const Pending& p) {
    GMenuItem* entry = entryFor(p.item);
    if (p.position < 0) g_menu_append_item(p.section.get(), entry);
    else g_menu_insert_item(p.section.get(), p.position, entry);
    g_object_unref(entry);
}

void GtkMenuHost::dropPending(int menuIndex) {
    std::erase_if(pending_, [menuIndex](const Pending& p) { return menuIndex < 0 || p.menu == menuIndex; });
    if (pending_.empty() && leaving_.empty() && fillIdle_) {
        g_source_remove(fillIdle_);
        fillIdle_ = 0;
    }
}

// What is still to come of one menu, at once: its model is then the installed menu, to be edited in place.
void GtkMenuHost::flushPending(int menuIndex) {
    for (const auto& p : pending_)
        if (p.menu == menuIndex) apply(p);
    dropPending(menuIndex);
}

void GtkMenuHost::fill() {
    // About a millisecond of GTK's work per turn: a window's bar makes each item's widget as it enters.
    constexpr gint64 kTurnUs = 1000;
    loop_timing::Scope timing("menu", "fill");
    const gint64 start = g_get_monotonic_time();
    do {
        if (pending_.empty()) {
            leave();
            continue;
        }
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        apply(p);
    } while ((!pending_.empty() || !leaving_.empty()) && g_get_monotonic_time() - start < kTurnUs);
}

namespace {
// Takes the last item out of `menu`, out of its last group or submenu first: the widgets of one item at a
// time. False when `menu` is empty.
bool takeOut(GMenu* menu) {
    gint n = g_menu_model_get_n_items(G_MENU_MODEL(menu));
    if (n == 0) return false;
    for (const char* kind : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
        GMenuModel* inner = g_menu_model_get_item_link(G_MENU_MODEL(menu), n - 1, kind);
        if (!inner) continue;
        bool took = G_IS_MENU(inner) && takeOut(G_MENU(inner));
        g_object_unref(inner);
        if (took) return true;
    }
    g_menu_remove(menu, n - 1);
    return true;
}
}  // namespace

void GtkMenuHost::leave() {
    GMenuModel* menu = leaving_.front().get();
    if (G_IS_MENU(menu) && takeOut(G_MENU(menu))) return;
    if (gint at = leavingAt(menu); at >= 0) g_menu_remove(bar_, at);
    leavingSet_.erase(menu);
    leaving_.pop_front();
}

void GtkMenuHost::finishLeaving() {
    if (leaving_.empty()) return;
    for (gint at = g_menu_model_get_n_items(G_MENU_MODEL(bar_)); at-- > 0;)
        if (isLeaving(at)) g_menu_remove(bar_, at);
    leaving_.clear();
    leavingSet_.clear();
}

bool GtkMenuHost::isLeaving(gint at) const {
    GMenuModel* link = g_menu_model_get_item_link(G_MENU_MODEL(bar_), at, G_MENU_LINK_SUBMENU);
    if (link) g_object_unref(link);  // compared only
    return link && leavingSet_.contains(link);
}

gint GtkMenuHost::leavingAt(GMenuModel* menu) const {
    gint n = g_menu_model_get_n_items(G_MENU_MODEL(bar_));
    for (gint at = 0; at < n; ++at) {
        GMenuModel* link = g_menu_model_get_item_link(G_MENU_MODEL(bar_), at, G_MENU_LINK_SUBMENU);
        if (link) g_object_unref(link);  // compared only
        if (link == menu) return at;
    }
    return -1;
}

gint GtkMenuHost::modelIndex(int menu) const {
    gint n = g_menu_model_get_n_items(G_MENU_MODEL(bar_));
    if (leaving_.empty()) return std::min(menu, n);
    int seen = 0;
    for (gint at = 0; at < n; ++at) {
        if (isLeaving(at)) continue;
        if (seen++ == menu) return at;
    }
    return n;
}

gboolean GtkMenuHost::onFill(gpointer data) noexcept {
    auto* self = static_cast<GtkMenuHost*>(data);
    if (!self->pending_.empty() || !self->leaving_.empty()) self->fill();
    if (!self->pending_.empty() || !self->leaving_.empty()) return G_SOURCE_CONTINUE;
    self->fillIdle_ = 0;
    return G_SOURCE_REMOVE;
}

// The group `section` of the bar's menu `menu` (or of a submenu in it, reached through `within`) as this
// host made it, holding at least `items` items (a new reference), or none.
GMenu* GtkMenuHost::section(int menuIndex, const std::vector<std::pair<std::size_t, std::size_t>>& within,
                            std::size_t sectionIndex, std::size_t items) {
    // A link of an item that is there (the model does not check the position).
    auto link = [](GMenuModel* model, std::size_t position, const char* kind) -> GMenuModel* {
        if (!model || position >= static_cast<std::size_t>(g_menu_model_get_n_items(model))) return nullptr;
        return g_menu_model_get_item_link(model, static_cast<gint>(position), kind);
    };
    GMenuModel* sections =
        link(G_MENU_MODEL(bar_), static_cast<std::size_t>(modelIndex(menuIndex)), G_MENU_LINK_SUBMENU);
    for (const auto& [group, position] : within) {
        GMenuModel* g = link(sections, group, G_MENU_LINK_SECTION);
        if (sections) g_object_unref(sections);
        sections = link(g, position, G_MENU_LINK_SUBMENU);
        if (g) g_object_unref(g);
    }
    GMenuModel* s = link(sections, sectionIndex, G_MENU_LINK_SECTION);
    if (sections) g_object_unref(sections);
    if (s && G_IS_MENU(s) && g_menu_model_get_n_items(s) >= static_cast<gint>(items)) return G_MENU(s);
    if (s) g_object_unref(s);
    return nullptr;
}

// Whether the menu's model can take the edits in place. What is still to come of it enters first, at once:
// the edits are positions in the menu as installed, and an item they take away must not stay behind.
bool GtkMenuHost::editable(int menuIndex, const std::vector<MenuUpdate::SectionEdit>& edits) {
    flushPending(menuIndex);
    for (const auto& e : edits) {
        GMenu* s = section(menuIndex, e.within, e.section, e.at + e.gone.size());
        if (!s) return false;
        g_object_unref(s);
    }
    return true;
}

// The changed items of a menu whose groups stayed: the ones that go leave at once (their action names may
// now stand for other items), their successors enter in their place a few per turn like a new menu's items.
void GtkMenuHost::edit(int menuIndex, const std::vector<MenuUpdate::SectionEdit>& edits) {
    std::vector<std::string> names;
    for (const auto& e : edits) {
        GMenu* target = section(menuIndex, e.within, e.section, e.at + e.gone.size());
        if (!target) continue;  // not after editable()
        for (std::size_t j = 0; j < e.gone.size(); ++j) g_menu_remove(target, static_cast<gint>(e.at));
        for (std::size_t j = 0; j < e.added.size(); ++j) {
            bindItem(e.added[j], names);
            pending_.push_back(
                Pending{menuIndex, GObjectPtr<GMenu>::ref(target), e.added[j], static_cast<int>(e.at + j)});
        }
        g_object_unref(target);
    }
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
        return menu.role == MenuRole::Application ? std::string(kAppName) : label(menu.title);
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

void GtkMenuHost::fillWindowSection(const std::vector<MenuItem>& windows) {
    windows_ = windows;
    if (!windowSection_) return;
    g_menu_remove_all(windowSection_);
    for (const auto& w : windows) {
        GMenuItem* entry = entryFor(w);   // the list's entries share one action
        g_menu_append_item(windowSection_, entry);
        g_object_unref(entry);
    }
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

void GtkMenuHost::onActivate(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
    auto* binding = static_cast<Binding*>(data);
    GtkMenuHost* self = binding->host;
    try {
        int index = -1;
        if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT32)) index = g_variant_get_int32(parameter);
        // Copied: the command may rebuild the bar, which drops this binding.
        Command command = binding->command;
        std::optional<std::string> id = binding->commandId;
        if (self->onCommand) self->onCommand(command, id, index);
    } catch (...) {
    }
}

void GtkMenuHost::onChangeState(GSimpleAction*, GVariant*, gpointer) noexcept {}

void GtkMenuHost::showAbout(const std::string& version, const std::string& build) {
    dialogs::show(mainWindow_ ? mainWindow_() : nullptr,
                  {"about", "Orvell", "판 " + version + " (" + build + ")", {"확인"}});
}

void GtkMenuHost::hideAll() {
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) gtk_window_iconify(GTK_WINDOW(w->data));
}

void GtkMenuHost::edit(EditCommand command) {
    GtkWindow* window = activeWindow(app_);
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (!focus) return;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        const char* name = WEBKIT_EDITING_COMMAND_COPY;
        switch (command) {
            case EditCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
            case EditCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
            case EditCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
            case EditCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        }
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), name);
    } else if (GTK_IS_EDITABLE(focus)) {
        GtkEditable* e = GTK_EDITABLE(focus);
        switch (command) {
            case EditCommand::Cut: gtk_editable_cut_clipboard(e); break;
            case EditCommand::Copy: gtk_editable_copy_clipboard(e); break;
            case EditCommand::Paste: gtk_editable_paste_clipboard(e); break;
            case EditCommand::SelectAll: gtk_editable_select_region(e, 0, -1); break;
        }
    }
}

bool GtkMenuHost::takes(GtkWindow* window, ViewCommand command) const {
    // A window the shell does not know (the main window, a dialog) takes every command.
    return window && (!viewCommandAnswer || viewCommandAnswer(window, command) == ViewCommandAnswer::Apply);
}

void GtkMenuHost::toggleFullScreen() {
    GtkWindow* window = activeWindow(app_);
    if (!takes(window, ViewCommand::FullScreen)) return;
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return;
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
    else gtk_window_fullscreen(window);
}

void GtkMenuHost::minimizeActive() {
    GtkWindow* window = activeWindow(app_);
    if (takes(window, ViewCommand::Minimize)) gtk_window_iconify(window);
}

void GtkMenuHost::showInspector() {
    if (WebKitWebView* view = mainView_ ? mainView_() : nullptr)
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
}

void GtkMenuHost::scheduleWindowsChanged() {
    if (idle_) return;
    idle_ = g_idle_add(&GtkMenuHost::onIdle, this);
}

gboolean GtkMenuHost::onIdle(gpointer data) noexcept {
    auto* self = static_cast<GtkMenuHost*>(data);
    self->idle_ = 0;
    try {
        if (self->onWindowsChanged) self->onWindowsChanged();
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
