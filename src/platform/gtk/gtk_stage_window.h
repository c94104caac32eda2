#pragma once
// Secondary windows on GTK: the window class of panels, play bars and stage windows, and the web views that
// pages' new-window requests get.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ports.h"
#include "platform/gtk/gtk_web_host.h"
#include "web/new_windows.h"

namespace orvell {

// A secondary window: a GtkApplicationWindow of the program (so the application's accelerators work in it),
// without a menu bar of its own. It may take keyboard focus even when undecorated; it is never the main
// window. It tells `onUserClose` when the user or the window manager closes it, until close() is called.
class GtkStageWindow final : public WindowControl {
public:
    GtkStageWindow(GtkApplication* app, WebKitWebView* view, const SecondaryWindowSpec& spec);
    ~GtkStageWindow() override;
    GtkStageWindow(const GtkStageWindow&) = delete;
    GtkStageWindow& operator=(const GtkStageWindow&) = delete;

    std::string title() const override;
    void setTitle(const std::string& title) override;
    void setPinned(bool pinned) override;
    std::optional<Rect> frame() const override;
    void close() override;
    void detachContent() override;

    GtkWindow* window() const { return window_; }
    std::function<void(GtkStageWindow*)> onUserClose;
    // The window is gone (destroyed by either path); the web view may be let go once its scripts ran.
    std::function<void(GtkStageWindow*)> onGone;

private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static void onDestroy(GtkWidget*, gpointer self) noexcept;
    GtkWindow* window_;
    WebKitWebView* view_;
    gulong deleteId_ = 0, destroyId_ = 0;
    bool closing_ = false;
};

// Every web view made for a page's new-window request is set up here and only here: related to the web
// view that asked (same web process, user scripts, message handlers and settings, so window.opener and the
// page's window.open result work), with the shell as its UI delegate (further pop-ups, window.close). It gets
// no navigation policy, offline page or downloads of its own. Page dialogs and permission requests of
// secondary web views are hooked up here too.
WebKitWebView* newSecondaryWebView(WebKitWebView* requester);

// Window frame of the toplevel that holds `view`, as the engine reads it for a new window's defaults.
Rect openerFrameOf(WebKitWebView* view);

}  // namespace orvell
