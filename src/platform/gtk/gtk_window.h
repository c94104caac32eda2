#pragma once
// A GtkWindow as the bridge sees it, and the remembered frame of the main window.
#include <gtk/gtk.h>

#include <string>

#include "bridge/ports.h"
#include "platform/settings/key_file_settings.h"

namespace orvell {

class GtkWindowControl final : public WindowControl {
public:
    explicit GtkWindowControl(GtkWindow* window) : window_(window) {}
    std::string title() const override;
    void setTitle(const std::string& title) override;
    void setPinned(bool pinned) override;
    std::optional<Rect> frame() const override;
    void present() override;
    GtkWindow* window() const { return window_; }

private:
    GtkWindow* window_;
};

// Restores the frame saved under `name` (when it still lies on a monitor) or centres the default size,
// then saves every later move and resize under that name.
class FrameAutosave {
public:
    FrameAutosave(GtkWindow* window, KeyFileSettings& settings, std::string name, int width, int height);
    ~FrameAutosave();
    FrameAutosave(const FrameAutosave&) = delete;
    FrameAutosave& operator=(const FrameAutosave&) = delete;
    void saveNow();

private:
    static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;
    static gboolean onTimer(gpointer self) noexcept;
    GtkWindow* window_;
    KeyFileSettings& settings_;
    std::string name_;
    guint timer_ = 0;
    bool maximizedOrFull_ = false;
    gulong configureId_ = 0, stateId_ = 0;
};

}  // namespace orvell
