// The menu host's actions and keys: one GAction on the application per item, with its accelerators, and
// what choosing one does.
#include "platform/gtk/gtk_menu_host.h"

namespace orvell {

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

void GtkMenuHost::onActivate(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
    auto* binding = static_cast<Binding*>(data);
    GtkMenuHost* self = binding->host;
    try {
        int index = -1;
        if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT32)) index = g_variant_get_int32(parameter);
        // Copied: the command may rebuild the bar, which drops this binding.
        Command command = binding->command;
        std::optional<std::string> id = binding->commandId;
        self->events_.chosen(command, id, index);
    } catch (...) {
    }
}

void GtkMenuHost::onChangeState(GSimpleAction*, GVariant*, gpointer) noexcept {}

}  // namespace orvell
