// The menu host's model: the entries and sections of the bar's menus, the items that enter a few per
// main-loop turn and the menus that leave the same way, and the edits of a menu made in place.
#include <algorithm>

#include "bridge/loop_timing.h"
#include "platform/gtk/gtk_menu_host.h"

namespace orvell {

std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

GMenuItem* GtkMenuHost::entryFor(const MenuItem& item) {
    GMenuItem* entry;
    if (item.kind == MenuItem::Kind::Submenu) {
        GMenu* sub = g_menu_new();
        buildSections(sub, item.items);
        // GTK 3 draws no check mark beside an item that opens a submenu, whatever its state: the mark goes
        // into the title.
        std::string title = item.checkable && item.checked ? "✓ " + item.title : item.title;
        entry = g_menu_item_new_submenu(menuLabel(title).c_str(), G_MENU_MODEL(sub));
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
    entry = g_menu_item_new(menuLabel(item.title).c_str(), nullptr);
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
GObjectPtr<GMenu> GtkMenuHost::section(int menuIndex,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& within,
                                       std::size_t sectionIndex, std::size_t items) {
    using Model = GObjectPtr<GMenuModel>;
    // A link of an item that is there (the model does not check the position).
    auto link = [](const Model& model, std::size_t position, const char* kind) {
        if (!model || position >= static_cast<std::size_t>(g_menu_model_get_n_items(model.get()))) return Model();
        return Model::adopt(g_menu_model_get_item_link(model.get(), static_cast<gint>(position), kind));
    };
    Model sections = link(Model::ref(G_MENU_MODEL(bar_)), static_cast<std::size_t>(modelIndex(menuIndex)),
                          G_MENU_LINK_SUBMENU);
    for (const auto& [group, position] : within) {
        Model g = link(sections, group, G_MENU_LINK_SECTION);
        sections = link(g, position, G_MENU_LINK_SUBMENU);
    }
    Model s = link(sections, sectionIndex, G_MENU_LINK_SECTION);
    if (s && G_IS_MENU(s.get()) && g_menu_model_get_n_items(s.get()) >= static_cast<gint>(items))
        return GObjectPtr<GMenu>::adopt(G_MENU(s.release()));
    return {};
}

// Whether the menu's model can take the edits in place. What is still to come of it enters first, at once:
// the edits are positions in the menu as installed, and an item they take away must not stay behind.
bool GtkMenuHost::editable(int menuIndex, const std::vector<MenuUpdate::SectionEdit>& edits) {
    flushPending(menuIndex);
    for (const auto& e : edits) {
        if (!section(menuIndex, e.within, e.section, e.at + e.gone.size())) return false;
    }
    return true;
}

// The changed items of a menu whose groups stayed: the ones that go leave at once (their action names may
// now stand for other items), their successors enter in their place a few per turn like a new menu's items.
void GtkMenuHost::edit(int menuIndex, const std::vector<MenuUpdate::SectionEdit>& edits) {
    std::vector<std::string> names;
    for (const auto& e : edits) {
        GObjectPtr<GMenu> target = section(menuIndex, e.within, e.section, e.at + e.gone.size());
        if (!target) continue;  // not after editable()
        for (std::size_t j = 0; j < e.gone.size(); ++j) g_menu_remove(target.get(), static_cast<gint>(e.at));
        for (std::size_t j = 0; j < e.added.size(); ++j) {
            bindItem(e.added[j], names);
            pending_.push_back(
                Pending{menuIndex, target, e.added[j], static_cast<int>(e.at + j)});
        }
    }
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

}  // namespace orvell
