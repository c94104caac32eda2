#pragma once
// Secondary windows on GTK: the window class of panels, play bars and stage windows, and the web views that
// pages' new-window requests get.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_rules.h"
#include "bridge/ports.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_web_host.h"
#include "web/new_windows.h"

namespace orvell {

// A secondary window: a GtkApplicationWindow of the program (so the application's accelerators work in it),
// without a menu bar of its own. It may take keyboard focus even when undecorated; it is never the main
// window. It tells `onUserClose` when the user or the window manager closes it, until close() is called.
class StageWindow final : public WindowControl {
public:
    StageWindow(GtkApplication* app, WebKitWebView* view, const SecondaryWindowSpec& spec);
    ~StageWindow() override;
    StageWindow(const StageWindow&) = delete;
    StageWindow& operator=(const StageWindow&) = delete;

    std::string title() const override;
    void setTitle(const std::string& title) override;
    void setPinned(bool pinned) override;
    std::optional<Rect> frame() const override;
    void close() override;
    void detachContent() override;
    void present() override;
    void withdraw() override;
    void cover(int monitor) override;

    GtkWindow* window() const { return window_; }
    // How it answers the operator's full-screen and minimise commands.
    ViewCommandAnswer answer(ViewCommand command) const;
    std::function<void(StageWindow*)> onUserClose;
    // The window is gone (destroyed by either path); the web view may be let go once its scripts ran.
    std::function<void(StageWindow*)> onGone;

private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static void onDestroy(GtkWidget*, gpointer self) noexcept;
    GtkWindow* window_;  // until its "destroy"
    // Held for as long as this window may put it back or take it out, whatever else lets it go first.
    GObjectPtr<WebKitWebView> view_;
    gulong deleteId_ = 0, destroyId_ = 0;
    bool closing_ = false;
    bool covers_ = false;  // covers a monitor for the audience
    bool withdrawn_ = false;  // off the screen while its monitor is away
    GtkWidget* offscreen_ = nullptr;  // meanwhile the page's window, drawn off the screen
    void putBack();  // the page back from the off-screen window into this one
};

// Window frame of the toplevel that holds `view`, as the engine reads it for a new window's defaults.
Rect openerFrameOf(WebKitWebView* view);
// Work area of the monitor that shows it (the monitor less the desktop's own panels).
std::optional<Rect> workAreaOf(WebKitWebView* view);

}  // namespace orvell
