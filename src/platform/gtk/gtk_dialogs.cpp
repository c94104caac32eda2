#include "platform/gtk/gtk_dialogs.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvell::dialogs {

void record(const Spec& spec, const std::optional<std::string>& entry) {
    const char* path = std::getenv("ORVELL_TEST_ALERTS");
    if (!path || !*path) return;
    nlohmann::json line = {{"kind", spec.kind},
                           {"message", spec.message},
                           {"text", spec.informative},
                           {"buttons", spec.buttons}};
    if (entry) line["entry"] = *entry;
    if (spec.unbidden) line["unbidden"] = true;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (FILE* f = std::fopen(path, "a")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

GtkWidget* build(GtkWindow* parent, const Spec& spec) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, spec.type, GTK_BUTTONS_NONE,
                                               "%s", spec.message.c_str());
    if (!spec.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.informative.c_str());
    // GTK lays buttons out from left to right in the order added, so the default one goes last, at the right,
    // where a Linux desktop puts it.
    for (int i = static_cast<int>(spec.buttons.size()) - 1; i >= 0; --i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[static_cast<std::size_t>(i)].c_str(), i);
    if (spec.unbidden) {
        // Nothing in it can hold the keyboard: should the operator click into it, Return and Space still
        // answer nothing.
        for (int i = 0; i < static_cast<int>(spec.buttons.size()); ++i)
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i))
                gtk_widget_set_can_focus(button, FALSE);
    } else if (!spec.buttons.empty()) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), spec.message.c_str());
    // Modal for its parent's window group only: a dialog on the main window leaves the program's other
    // windows (stage windows, play bars) usable.
    if (parent && gtk_window_has_group(parent) && !spec.unbidden)
        gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    return dialog;
}

namespace {
struct Pending {
    std::function<void(int, std::string)> done;
    int count;
    GtkEntry* entry = nullptr;  // owned by the dialog
};

void showPending(GtkWidget* dialog, const Spec& spec, Pending* pending,
                 const std::optional<std::string>& entry = std::nullopt) {
    // A modal dialog takes the keys of every window of its group: one that comes by itself must not.
    gtk_window_set_modal(GTK_WINDOW(dialog), !spec.unbidden);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) noexcept {
            auto* p = static_cast<Pending*>(data);
            int index = response >= 0 && response < p->count ? response : -1;
            auto done = std::move(p->done);
            p->done = nullptr;
            // Read the field before the dialog (and the field with it) goes away.
            std::string text = p->entry ? gtk_entry_get_text(p->entry) : "";
            gtk_widget_destroy(GTK_WIDGET(d));
            if (done) {
                try {
                    done(index, std::move(text));
                } catch (...) {
                }
            }
        }),
        pending, +[](gpointer data, GClosure*) noexcept { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
    record(spec, entry);
    if (spec.unbidden) {
        // Above the main window, but the focus stays where the operator has it.
        gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_accept_focus(GTK_WINDOW(dialog), FALSE);
        gtk_widget_show_all(dialog);
        return;
    }
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}
}  // namespace

void show(GtkWindow* parent, const Spec& spec, std::function<void(int)> done) {
    GtkWidget* dialog = build(parent, spec);
    auto* pending = new Pending{nullptr, static_cast<int>(spec.buttons.size())};
    if (done) pending->done = [done = std::move(done)](int index, std::string) { done(index); };
    showPending(dialog, spec, pending);
}

void showEntry(GtkWindow* parent, const Spec& spec, const std::string& text,
               std::function<void(int, std::string)> done) {
    GtkWidget* dialog = build(parent, spec);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 320, -1);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    auto* pending = new Pending{std::move(done), static_cast<int>(spec.buttons.size()), GTK_ENTRY(entry)};
    showPending(dialog, spec, pending, text);
    // Typing goes into the field at once (the default text selected, so that it can be typed over).
    gtk_widget_grab_focus(entry);
}

}  // namespace orvell::dialogs
