#pragma once
// Keep-awake and the idle-suspend hold on Linux desktops, through the session's own services on the session
// bus and logind on the system bus: org.gnome.SessionManager's Inhibit (idle and suspend flags) where it runs;
// else suspend through org.freedesktop.PowerManagement.Inhibit (KDE) or logind's sleep inhibitor (a
// descriptor held open), and idle through org.freedesktop.ScreenSaver or logind's idle inhibitor. On X11
// keep-awake also suspends the X server's own screen saver and DPMS blanking, which a bare X session without
// any session manager still runs (that alone does not count as holding it).
//
// Every bus call is asynchronous with a time limit, so a hung service never holds the window. The service
// names are watched: an inhibition is taken again when its service appears or comes back, and on a new
// connection when the session bus itself closed and came back. What is lost or refused is said on
// standard error. Which service holds what is decided by Inhibition (menus/inhibition.h); this only talks.
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "menus/inhibition.h"
#include "menus/inhibitor.h"
#include "platform/gtk/gobject_ptr.h"

namespace orvell {

class BusInhibitor final : public Inhibitor {
public:
    BusInhibitor(std::string appId, std::function<GtkWindow*()> mainWindow);
    ~BusInhibitor() override;
    BusInhibitor(const BusInhibitor&) = delete;
    BusInhibitor& operator=(const BusInhibitor&) = delete;

    // Starts on the application's connection (null: no session bus). The connection no longer ends the
    // process when the bus closes; the program runs on and looks for a bus again.
    void start(GDBusConnection* bus);

    // Keep-awake: idle and suspend. The cookie stays valid until uninhibit(), whatever the services do.
    std::uint32_t inhibit(const std::string& reason) override;
    void uninhibit(std::uint32_t cookie) override;
    // Idle suspend only, for the whole run (the program's process activity).
    void holdSuspend(const std::string& reason);

private:
    struct Entry {
        Entry(std::string what, std::string reason, unsigned holds)
            : core(std::move(what), holds), reason(std::move(reason)) {}
        Inhibition core;
        std::string reason;
        bool xSuspended = false;
    };
    std::uint32_t add(std::unique_ptr<Entry> entry);
    void apply(std::uint32_t id, const InhibitSteps& steps);
    void call(std::uint32_t id, const Entry& entry, const InhibitCall& c);
    void seen(InhibitService service, bool up);
    void attach(GDBusConnection* bus);
    void busClosed();
    void lookForBus();
    void connectSystemBus();
    void systemBusClosed();
    void closeLoginHold(std::uint32_t cookie);
    void loginAnswered(std::uint32_t id, std::uint64_t ticket, int fd);

    static void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept;
    static void onVanished(GDBusConnection*, const gchar*, gpointer data) noexcept;
    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) noexcept;
    static void onInhibited(GObject* source, GAsyncResult* result, gpointer data) noexcept;
    static void onConnected(GObject*, GAsyncResult* result, gpointer data) noexcept;
    static void onSystemConnected(GObject*, GAsyncResult* result, gpointer data) noexcept;
    static void onSystemClosed(GDBusConnection*, gboolean, GError*, gpointer data) noexcept;
    static void onLoginInhibited(GObject* source, GAsyncResult* result, gpointer data) noexcept;
    static gboolean onRetry(gpointer data) noexcept;

    std::string appId_;
    std::function<GtkWindow*()> mainWindow_;
    GObjectPtr<GDBusConnection> bus_;
    gulong closedHandler_ = 0;
    std::array<guint, kInhibitServices> watches_{};  // logind's is on the system bus
    std::array<bool, kInhibitServices> up_{};
    GObjectPtr<GDBusConnection> system_;
    gulong systemClosedHandler_ = 0;
    std::map<std::uint32_t, int> loginHolds_;  // logind's inhibitions: our cookie -> the descriptor held open
    std::uint32_t nextLoginCookie_ = 1;
    guint retry_ = 0;
    bool connecting_ = false;
    std::map<std::uint32_t, std::unique_ptr<Entry>> entries_;  // released ones stay for their late answers
    std::uint32_t next_ = 1;
    std::shared_ptr<BusInhibitor*> alive_ = std::make_shared<BusInhibitor*>(this);
};

}  // namespace orvell
