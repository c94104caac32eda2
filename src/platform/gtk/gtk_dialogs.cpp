#include "platform/gtk/gtk_dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window_rules.h"
#include "bridge/loop_timing.h"
#include "platform/gtk/gobject_ptr.h"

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

// A dialog comes up over a few turns of the main loop, one piece of GTK's work per turn: made, measured (the
// texts shaped and wrapped), given its window, shown. Done at once, that is 5-15 ms in one turn, and at show
// load every stream's callbacks would wait for it. The turns run just below the redraw priority, after the
// page's messages and the windows' drawing. Dialogs come up in the order they were asked for.
constexpr int kStagePriority = GDK_PRIORITY_REDRAW + 10;

struct Staged {
    GObjectPtr<GtkWindow> parent;  // held until the dialog is made
    gulong parentGone = 0;
    bool lost = false;  // its parent or the dialog itself was destroyed on the way
    Spec spec;
    Pending* pending = nullptr;
    std::optional<std::string> text;  // the text field's starting text, for a dialog with one
    GObjectPtr<GtkWidget> dialog;     // held until shown
    gulong dialogGone = 0;
    GtkWidget* field = nullptr;
    std::vector<GtkWidget*> parts;  // its texts, buttons and field, measured one per turn (the dialog holds them)
    std::size_t measured = 0;
    int step = 0;

    ~Staged() {
        release();
        if (dialog && dialogGone) g_signal_handler_disconnect(dialog.get(), dialogGone);
        delete pending;  // still here: the dialog never came up, and never answers
    }
    void release() {
        if (!parent) return;
        if (parentGone) g_signal_handler_disconnect(parent.get(), parentGone);
        parent.reset();
    }
    // It will not come up after all: the asker gets the answer of a dismissed dialog (a page is not left
    // waiting for ever), and a dialog already made goes.
    void giveUp() noexcept {
        if (pending && pending->done) {
            auto done = std::move(pending->done);
            pending->done = nullptr;
            try {
                done(-1, "");
            } catch (...) {
            }
        }
        if (dialog && !lost) gtk_widget_destroy(dialog.get());
    }
};

// Never destroyed: a dialog still on its way when the program quits is not taken apart after GTK is.
std::deque<std::unique_ptr<Staged>>& staged() {
    static auto* queue = new std::deque<std::unique_ptr<Staged>>;
    return *queue;
}
guint stageSource = 0;

// A destroyed object's handlers are gone with it.
void onGone(GtkWidget* widget, gpointer data) noexcept {
    auto* s = static_cast<Staged*>(data);
    s->lost = true;
    if (widget == GTK_WIDGET(s->parent.get())) s->parentGone = 0;
    if (widget == s->dialog.get()) s->dialogGone = 0;
}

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
        gtk_widget_show(dialog);
        return;
    }
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void collect(GtkWidget* widget, std::vector<GtkWidget*>& into) {
    if (GTK_IS_LABEL(widget) || GTK_IS_BUTTON(widget) || GTK_IS_ENTRY(widget)) {
        if (gtk_widget_get_visible(widget)) into.push_back(widget);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            +[](GtkWidget* child, gpointer data) noexcept {
                try {
                    collect(child, *static_cast<std::vector<GtkWidget*>*>(data));
                } catch (...) {  // a part left out is measured with the whole
                }
            },
            &into);
}

// One piece of the first dialog's way up. False when it is up (or gone).
bool advance(Staged& s) {
    if (s.lost) return false;
    switch (s.step) {
        case 0: {
            loop_timing::Scope timing("dialog", "make");
            // GTK holds its windows; this reference keeps the dialog for the turns it takes to come up.
            s.dialog = GObjectPtr<GtkWidget>::ref(build(s.parent.get(), s.spec));
            s.release();
            // A dialog whose window goes with its parent's before it is up never answers, as one that is up.
            s.dialogGone = g_signal_connect(s.dialog.get(), "destroy", G_CALLBACK(onGone), &s);
            if (s.text) {
                s.field = gtk_entry_new();
                gtk_entry_set_text(GTK_ENTRY(s.field), s.text->c_str());
                gtk_entry_set_activates_default(GTK_ENTRY(s.field), TRUE);
                gtk_widget_set_size_request(s.field, 320, -1);
                GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(s.dialog.get()));
                gtk_box_pack_start(GTK_BOX(area), s.field, FALSE, FALSE, 0);
                s.pending->entry = GTK_ENTRY(s.field);
            }
            // Everything in it is shown now; the window itself once it is ready.
            gtk_container_foreach(
                GTK_CONTAINER(s.dialog.get()), +[](GtkWidget* child, gpointer) noexcept { gtk_widget_show_all(child); },
                nullptr);
            collect(s.dialog.get(), s.parts);
            ++s.step;
            return true;
        }
        case 1: {
            // Text is shaped when it is first measured, and GTK keeps the sizes it found: each text alone
            // first, then the whole, whose sizing finds its parts measured.
            loop_timing::Scope timing("dialog", "measure");
            GtkRequisition minimum, natural;
            if (s.measured < s.parts.size()) {
                gtk_widget_get_preferred_size(s.parts[s.measured++], &minimum, &natural);
                return true;
            }
            gtk_widget_get_preferred_size(s.dialog.get(), &minimum, &natural);
            ++s.step;
            return true;
        }
        case 2: {
            loop_timing::Scope timing("dialog", "realize");
            gtk_widget_realize(s.dialog.get());
            ++s.step;
            return true;
        }
        default: {
            loop_timing::Scope timing("dialog", "show");
            GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(s.dialog.get()));
            if (owner && !gtk_widget_get_visible(GTK_WIDGET(owner))) {
                // The main window was closed while this was on its way. A question nobody asked for counts as
                // put off; any other comes with its window.
                WindowsNow now;
                now.mainVisible = false;
                if (questionWhen(now, s.spec.unbidden) == QuestionAnswer::PutOff) {
                    std::fprintf(stderr, "orvell: \"%s\" not shown while the main window is closed\n",
                                 s.spec.message.c_str());
                    s.giveUp();
                    return false;
                }
                gtk_window_present(owner);
            }
            Pending* pending = std::exchange(s.pending, nullptr);
            showPending(s.dialog.get(), s.spec, pending, s.text);
            // Typing goes into the field at once (the default text selected, so that it can be typed over).
            if (s.field) gtk_widget_grab_focus(s.field);
            return false;
        }
    }
}

gboolean onStage(gpointer) noexcept {
    auto& queue = staged();
    while (!queue.empty() && queue.front()->lost) queue.pop_front();
    if (!queue.empty()) {
        try {
            if (!advance(*queue.front())) queue.pop_front();
        } catch (...) {
            queue.front()->giveUp();
            queue.pop_front();
        }
    }
    if (!queue.empty()) return G_SOURCE_CONTINUE;
    stageSource = 0;
    return G_SOURCE_REMOVE;
}

void enqueue(GtkWindow* parent, const Spec& spec, Pending* pending, std::optional<std::string> text) {
    std::unique_ptr<Pending> owned(pending);
    auto s = std::make_unique<Staged>();
    s->spec = spec;
    s->pending = owned.release();
    s->text = std::move(text);
    if (parent) {
        s->parent = GObjectPtr<GtkWindow>::ref(parent);
        s->parentGone = g_signal_connect(parent, "destroy", G_CALLBACK(onGone), s.get());
    }
    staged().push_back(std::move(s));
    if (!stageSource) stageSource = g_idle_add_full(kStagePriority, onStage, nullptr, nullptr);
}
}  // namespace

void show(GtkWindow* parent, const Spec& spec, std::function<void(int)> done) {
    auto* pending = new Pending{nullptr, static_cast<int>(spec.buttons.size())};
    if (done) pending->done = [done = std::move(done)](int index, std::string) { done(index); };
    enqueue(parent, spec, pending, std::nullopt);
}

void showEntry(GtkWindow* parent, const Spec& spec, const std::string& text,
               std::function<void(int, std::string)> done) {
    enqueue(parent, spec, new Pending{std::move(done), static_cast<int>(spec.buttons.size())}, text);
}

}  // namespace orvell::dialogs
