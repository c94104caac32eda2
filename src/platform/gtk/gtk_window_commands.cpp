// The commands the menus carry out on the program's windows: about, hide, the edit commands, full screen,
// minimise and the inspector. Which window takes full screen and minimise is the window rules' answer.
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_menu_host.h"

namespace orvell {

namespace {
// Null when the application has no windows, so each caller checks the result before using it,
// directly or through takes().
GtkWindow* activeWindow(GtkApplication* app) { return gtk_application_get_active_window(app); }
}  // namespace

void GtkMenuHost::showAbout(const std::string& version, const std::string& build) {
    // With version "1.2" and build "34" the text reads "판 1.2 (34)"; an unset mainWindow_ gives
    // the dialog a null parent.
    dialogs::show(mainWindow_ ? mainWindow_() : nullptr,
                  {"about", "Orvell", "판 " + version + " (" + build + ")", {"확인"}});
}

void GtkMenuHost::hideAll() {
    // The list belongs to the application, so it is walked in place and not freed.
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) gtk_window_iconify(GTK_WINDOW(w->data));
}

// Acts on the widget holding the keyboard focus in the active window; without one, or when it is
// neither a web view nor an editable field, the command is dropped.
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
            // An end of -1 means the end of the text, whatever its length.
            case EditCommand::SelectAll: gtk_editable_select_region(e, 0, -1); break;
        }
    }
}

// False for a null window, so callers may pass activeWindow()'s result unchecked; with no
// viewCommandAnswer_ set, any window takes the command.
bool GtkMenuHost::takes(GtkWindow* window, ViewCommand command) const {
    // A window the shell does not know (the main window, a dialog) takes every command.
    return window && (!viewCommandAnswer_ || viewCommandAnswer_(window, command) == ViewCommandAnswer::Apply);
}

void GtkMenuHost::toggleFullScreen() {
    GtkWindow* window = activeWindow(app_);
    if (!takes(window, ViewCommand::FullScreen)) return;
    // The GdkWindow exists only once the widget is realized; before that there is no state to
    // read.
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return;
    // The state is read from GDK at each call rather than remembered, so full screen entered or
    // left by the window manager still toggles the right way.
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
    else gtk_window_fullscreen(window);
}

void GtkMenuHost::minimizeActive() {
    GtkWindow* window = activeWindow(app_);
    if (takes(window, ViewCommand::Minimize)) gtk_window_iconify(window);
}

// Does nothing when mainView_ is unset or returns null; the inspector belongs to the view, so no
// reference is released here.
void GtkMenuHost::showInspector() {
    if (WebKitWebView* view = mainView_ ? mainView_() : nullptr)
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
}

}  // namespace orvell
