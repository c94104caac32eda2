#pragma once
// A web view's requests for the operator: alert, confirm, prompt, file inputs and capture permission. Every
// web view of the program is attached here, and every dialog opens on the main window whichever one asked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

#include "bridge/web_host.h"

namespace orvell {

class GtkPageUi {
public:
    // `mainWindow` gives the window the dialogs belong to (null while there is none: they open on their own);
    // `hostOf` the program's host of a view, which knows what the view shows.
    GtkPageUi(std::function<GtkWindow*()> mainWindow, std::function<WebHost*(WebKitWebView*)> hostOf);
    ~GtkPageUi();
    GtkPageUi(const GtkPageUi&) = delete;
    GtkPageUi& operator=(const GtkPageUi&) = delete;

    // Connects script-dialog, run-file-chooser and permission-request of `view`. The view may go away at any
    // time; its handlers go with it.
    void attach(WebKitWebView* view);

private:
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self) noexcept;
    static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self) noexcept;
    static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest*, gpointer self) noexcept;
    static void viewGone(gpointer self, GObject* view) noexcept;
    GtkWindow* parent() const;
    // The origin a question from `view` names (empty for one that holds nothing but server pages).
    std::string originToName(WebKitWebView* view) const;

    std::function<GtkWindow*()> mainWindow_;
    std::function<WebHost*(WebKitWebView*)> hostOf_;
    std::vector<WebKitWebView*> views_;  // attached and still alive (weak references)
};

}  // namespace orvell
