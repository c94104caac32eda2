#include "platform/gtk/gtk_dialogs.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvell::dialogs {

void record(const Spec& spec) {
    const char* path = std::getenv("ORVELL_TEST_ALERTS");
    if (!path || !*path) return;
    nlohmann::json line = {{"kind", spec.kind},
                           {"message", spec.message},
                           {"text", spec.informative},
                           {"buttons", spec.buttons}};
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
    if (!spec.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_title(GTK_WINDOW(dialog), spec.message.c_str());
    return dialog;
}

int runModal(GtkWindow* parent, const Spec& spec) {
    GtkWidget* dialog = build(parent, spec);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    record(spec);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response >= 0 && response < static_cast<int>(spec.buttons.size()) ? response : -1;
}

namespace {
struct Pending {
    std::function<void(int)> done;
    int count;
};
}  // namespace

void show(GtkWindow* parent, const Spec& spec, std::function<void(int)> done) {
    GtkWidget* dialog = build(parent, spec);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* pending = new Pending{std::move(done), static_cast<int>(spec.buttons.size())};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) noexcept {
            auto* p = static_cast<Pending*>(data);
            int index = response >= 0 && response < p->count ? response : -1;
            auto done = std::move(p->done);
            p->done = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
            if (done) {
                try {
                    done(index);
                } catch (...) {
                }
            }
        }),
        pending, +[](gpointer data, GClosure*) noexcept { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
    record(spec);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace orvell::dialogs
