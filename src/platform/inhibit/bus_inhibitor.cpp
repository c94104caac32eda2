/*
 * Keeps the machine awake by asking three session-bus services, logind and the X screen saver
 * extension to hold off idling and suspend. Each inhibition is an entry with a core that decides;
 * the core returns steps, apply prints their notes and call sends their D-Bus messages, and the
 * answers go back to the core by entry id and ticket. Name watches report services coming and
 * going through seen, which replays every entry, so inhibitions may be added before any bus or
 * service is there. A lost session bus is looked for again on a timer.
 */
#include "platform/inhibit/bus_inhibitor.h"

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvell {

namespace {

// A missing service answers at once; one that hangs must not keep an inhibition waiting for ever.
constexpr int kCallTimeoutMs = 3000;
// Also the delay before the first attempt, since lookForBus only arms the timer and does not
// connect by itself.
constexpr guint kBusRetrySeconds = 2;

void say(const std::string& line) {
    std::fprintf(stderr, "orvell: %s\n", line.c_str());
    std::fflush(stderr);
}

// Null when there is no display or it is not an X11 one (Wayland, for instance); the type check
// has to come first, as the X macro is only valid on an X11 display.
Display* xDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// True only if the request was made, so that the caller knows it has one to undo: the X server
// counts suspends per client, and each True needs its own False. The flush matters because Xlib
// otherwise keeps the request in its buffer until something else sends it.
bool suspendXScreenSaver(bool suspend) {
    Display* x = xDisplay();
    int event = 0, error = 0;
    if (!x || !XScreenSaverQueryExtension(x, &event, &error)) return false;
    XScreenSaverSuspend(x, suspend ? True : False);
    XFlush(x);
    return true;
}

// Where each service's inhibitions live. logind answers with a descriptor; the rest with a cookie.
struct Endpoint {
    const char* path;
    const char* iface;
    // D-Bus method names are case-sensitive and the services spell this one differently
    // ("Uninhibit", "UnInhibit"). Null for logind, where closing the descriptor ends the
    // inhibition.
    const char* uninhibit;
};

Endpoint endpoint(InhibitService s) {
    switch (s) {
        case InhibitService::SessionManager:
            return {"/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit"};
        case InhibitService::ScreenSaver:
            return {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "UnInhibit"};
        case InhibitService::PowerManagement:
            return {"/org/freedesktop/PowerManagement/Inhibit", "org.freedesktop.PowerManagement.Inhibit",
                    "UnInhibit"};
        case InhibitService::Login:
            return {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", nullptr};
    }
    return {};
}

// logind's names of what an inhibitor holds off.
const char* loginWhat(unsigned holds) {
    // logind takes a colon-separated list: both bits give "sleep:idle", kHoldSuspend alone gives
    // "sleep", and anything else falls to "idle".
    if ((holds & kHoldSuspend) && (holds & kHoldIdle)) return "sleep:idle";
    return (holds & kHoldSuspend) ? "sleep" : "idle";
}

// The services watched on the session bus, and given up together when it closes. Login is left out
// because it lives on the system bus, with a watch and a closed handler of its own.
constexpr std::array<InhibitService, 3> kSessionServices = {
    InhibitService::SessionManager, InhibitService::ScreenSaver, InhibitService::PowerManagement};

InhibitService serviceNamed(const gchar* name) {
    for (InhibitService s : {InhibitService::SessionManager, InhibitService::ScreenSaver,
                             InhibitService::PowerManagement, InhibitService::Login})
        if (g_strcmp0(name, busName(s)) == 0) return s;
    // Not reached from the name watches, which are set only for the four names compared above.
    return InhibitService::ScreenSaver;
}

// The window's X id for SessionManager, or 0 when there is no window, it is not realized yet or it
// is not on X11. The 32-bit type matches the "u" in the call's format string, which reads it as a
// variable argument.
guint32 toplevelXid(GtkWindow* window) {
    if (!window) return 0;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
    return static_cast<guint32>(GDK_WINDOW_XID(w));
}

// What an answer needs to find its way back. It holds an id rather than an entry pointer, and a
// weak handle rather than `this`, because calls are not cancelled and may be answered after the
// inhibitor is gone. The callback owns and frees it.
struct CallData {
    std::weak_ptr<BusInhibitor*> alive;
    std::uint32_t id;
    std::uint64_t ticket;
    InhibitService service;
};

}  // namespace

BusInhibitor::BusInhibitor(std::string appId, std::function<GtkWindow*()> mainWindow)
    : appId_(std::move(appId)), mainWindow_(std::move(mainWindow)) {}

// Watches, timer and signal handlers carry a raw `this`, so they must go before the object does;
// the connections themselves may live on elsewhere. Calls still under way are covered by the weak
// handle instead. Closing the descriptors ends the logind inhibitions.
BusInhibitor::~BusInhibitor() {
    if (retry_) g_source_remove(retry_);
    for (guint& w : watches_)
        if (w) g_bus_unwatch_name(w);
    if (bus_ && closedHandler_) g_signal_handler_disconnect(bus_.get(), closedHandler_);
    if (system_ && systemClosedHandler_) g_signal_handler_disconnect(system_.get(), systemClosedHandler_);
    for (auto& [cookie, fd] : loginHolds_) close(fd);
}

// The system bus is tried whether or not there is a session bus, so logind can still be asked when
// the session services cannot.
void BusInhibitor::start(GDBusConnection* bus) {
    if (bus)
        attach(bus);
    else
        lookForBus();
    connectSystemBus();
}

// Returns the entry's own id, not a service's cookie: one inhibition may hold a different cookie
// at each service.
std::uint32_t BusInhibitor::inhibit(const std::string& reason) {
    auto entry = std::make_unique<Entry>("keep-awake", reason, kHoldIdle | kHoldSuspend);
    entry->xSuspended = suspendXScreenSaver(true);
    return add(std::move(entry));
}

// Holds off suspend only and leaves the X screen saver alone, so the screen may still blank. The
// id is dropped, so the caller has nothing to pass to uninhibit.
void BusInhibitor::holdSuspend(const std::string& reason) {
    add(std::make_unique<Entry>("idle-suspend hold", reason, kHoldSuspend));
}

std::uint32_t BusInhibitor::add(std::unique_ptr<Entry> entry) {
    std::uint32_t id = next_++;
    Entry& e = *entry;
    // Stored before the first apply, which finds the entry by id. `e` stays valid, as only the
    // pointer moves and not the entry it points to.
    entries_[id] = std::move(entry);
    // Services already seen; the others are taken as their names appear.
    for (int s = 0; s < kInhibitServices; ++s)
        if (up_[s]) apply(id, e.core.present(static_cast<InhibitService>(s), true));
    return id;
}

void BusInhibitor::uninhibit(std::uint32_t cookie) {
    auto it = entries_.find(cookie);
    // An unknown cookie or a second release does nothing. The entry is kept in the map after its
    // release, so an answer still on its way can reach the core and be dealt with.
    if (it == entries_.end() || it->second->core.released()) return;
    Entry& e = *it->second;
    apply(cookie, e.core.release());
    if (e.xSuspended) suspendXScreenSaver(false);
    e.xSuspended = false;
    // At termination the process ends right after: make sure the release has left.
    if (bus_ && !g_dbus_connection_is_closed(bus_.get()))
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

void BusInhibitor::apply(std::uint32_t id, const InhibitSteps& steps) {
    for (const auto& note : steps.notes) say(note);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    for (const auto& c : steps.calls) call(id, *it->second, c);
}

void BusInhibitor::call(std::uint32_t id, const Entry& entry, const InhibitCall& c) {
    const char* name = busName(c.service);
    Endpoint at = endpoint(c.service);
    if (c.service == InhibitService::Login) {
        if (c.kind == InhibitCall::Uninhibit) {
            // Needs no bus, so it comes before the check for one.
            closeLoginHold(c.cookie);
            return;
        }
        if (!system_) return;
        // Held as long as the descriptor it hands back stays open; "block" keeps suspend off entirely.
        auto* data = new CallData{alive_, id, c.ticket, c.service};
        // With no auto-start, asking never launches a service that is not running. The "(h)" in
        // the reply is an index into the descriptor list that comes with it, not a descriptor.
        g_dbus_connection_call_with_unix_fd_list(
            system_.get(), name, at.path, at.iface, "Inhibit",
            g_variant_new("(ssss)", loginWhat(c.holds), "Orvell", entry.reason.c_str(), "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
            &BusInhibitor::onLoginInhibited, data);
        return;
    }
    if (!bus_) return;
    if (c.kind == InhibitCall::Uninhibit) {
        // Sent without a callback: nothing depends on the reply, and the cookie is not used again
        // here.
        g_dbus_connection_call(bus_.get(), name, at.path, at.iface, at.uninhibit, g_variant_new("(u)", c.cookie),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr, nullptr);
        return;
    }
    // Only SessionManager is told the window and what to hold; the hold bits go out unchanged, so
    // they must equal that service's own flag values. The other two take just a name and a reason.
    GVariant* args = c.service == InhibitService::SessionManager
                         ? g_variant_new("(susu)", appId_.c_str(), toplevelXid(mainWindow_ ? mainWindow_() : nullptr),
                                         entry.reason.c_str(), static_cast<guint>(c.holds))
                         : g_variant_new("(ss)", "Orvell", entry.reason.c_str());
    auto* data = new CallData{alive_, id, c.ticket, c.service};
    g_dbus_connection_call(bus_.get(), name, at.path, at.iface, "Inhibit", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &BusInhibitor::onInhibited,
                           data);
}

void BusInhibitor::onInhibited(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<CallData> d(static_cast<CallData*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::optional<std::uint32_t> cookie;
    if (reply) {
        guint32 c = 0;
        g_variant_get(reply, "(u)", &c);
        g_variant_unref(reply);
        cookie = c;
    }
    // Checked only after the call is finished and the reply freed, since both are due even when
    // the inhibitor is gone.
    auto alive = d->alive.lock();
    if (!alive) {
        if (error) g_error_free(error);
        return;
    }
    BusInhibitor* self = *alive;
    // An exception must not leave a callback: GLib's C frames are above it, and noexcept would end
    // the process.
    try {
        if (error) say(std::string(busName(d->service)) + ": " + error->message);
        auto it = self->entries_.find(d->id);
        // A failed call is passed on too, with an empty cookie, so the core learns that this
        // ticket brought nothing.
        if (it != self->entries_.end()) self->apply(d->id, it->second->core.answered(d->ticket, cookie));
    } catch (...) {
    }
    if (error) g_error_free(error);
}

void BusInhibitor::seen(InhibitService service, bool up) {
    up_[static_cast<int>(service)] = up;
    // logind ends the inhibitions of its descriptors when it goes; ours are closed with them.
    if (service == InhibitService::Login && !up) {
        for (auto& [cookie, fd] : loginHolds_) close(fd);
        loginHolds_.clear();
    }
    // Safe to loop here because apply and call look entries up but neither add nor erase them.
    for (auto& [id, entry] : entries_) apply(id, entry->core.present(service, up));
}

void BusInhibitor::onAppeared(GDBusConnection*, const gchar* name, const gchar*, gpointer data) noexcept {
    auto* self = static_cast<BusInhibitor*>(data);
    try {
        self->seen(serviceNamed(name), true);
    } catch (...) {
    }
}

void BusInhibitor::onVanished(GDBusConnection*, const gchar* name, gpointer data) noexcept {
    auto* self = static_cast<BusInhibitor*>(data);
    try {
        self->seen(serviceNamed(name), false);
    } catch (...) {
    }
}

void BusInhibitor::attach(GDBusConnection* bus) {
    // GApplication's connection ends the process when the bus closes; a show must run on.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Takes a reference of its own; the caller keeps and releases the one it has.
    bus_ = GObjectPtr<GDBusConnection>::ref(bus);
    closedHandler_ = g_signal_connect(bus, "closed", G_CALLBACK(&BusInhibitor::onClosed), this);
    // A watch also reports the name's present state once it is set, so services already running
    // arrive through onAppeared like later ones.
    for (InhibitService s : kSessionServices)
        watches_[static_cast<int>(s)] =
            g_bus_watch_name_on_connection(bus, busName(s), G_BUS_NAME_WATCHER_FLAGS_NONE, &BusInhibitor::onAppeared,
                                           &BusInhibitor::onVanished, this, nullptr);
}

void BusInhibitor::onClosed(GDBusConnection*, gboolean, GError*, gpointer data) noexcept {
    try {
        static_cast<BusInhibitor*>(data)->busClosed();
    } catch (...) {
    }
}

// Watches go first and are zeroed, so the destructor does not remove them twice. Since they can
// then report nothing, every service is marked as gone by hand. The handler is disconnected while
// bus_ still holds the connection, and only then does the search begin.
void BusInhibitor::busClosed() {
    say("the session bus closed; running on without it (a second launch cannot hand over its files)");
    for (InhibitService s : kSessionServices) {
        guint& w = watches_[static_cast<int>(s)];
        if (w) g_bus_unwatch_name(w);
        w = 0;
    }
    for (InhibitService s : kSessionServices) seen(s, false);
    g_signal_handler_disconnect(bus_.get(), closedHandler_);
    closedHandler_ = 0;
    bus_.reset();
    lookForBus();
}

void BusInhibitor::lookForBus() {
    // Only the session's own bus: never start one (autolaunch would leave daemons behind).
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || retry_) return;
    retry_ = g_timeout_add_seconds(kBusRetrySeconds, &BusInhibitor::onRetry, this);
}

gboolean BusInhibitor::onRetry(gpointer data) noexcept {
    auto* self = static_cast<BusInhibitor*>(data);
    if (self->bus_) {
        // Cleared because returning G_SOURCE_REMOVE ends the source: the id must not be removed
        // again later, and lookForBus takes a non-zero one as a timer still running.
        self->retry_ = 0;
        return G_SOURCE_REMOVE;
    }
    // One attempt at a time: if the one begun at 2 s is still open at 4 s, that tick passes and
    // the timer goes on.
    if (self->connecting_) return G_SOURCE_CONTINUE;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return G_SOURCE_CONTINUE;
    self->connecting_ = true;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &BusInhibitor::onConnected, new std::weak_ptr<BusInhibitor*>(self->alive_));
    return G_SOURCE_CONTINUE;
}

void BusInhibitor::onConnected(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<BusInhibitor*>> weak(static_cast<std::weak_ptr<BusInhibitor*>*>(data));
    // Adopted before the check on the inhibitor, so a connection that arrives too late is let go
    // of on return.
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, nullptr));
    auto alive = weak->lock();
    if (!alive) return;
    BusInhibitor* self = *alive;
    // Cleared on failure as well, or no later tick would try again.
    self->connecting_ = false;
    if (!bus) return;  // not back yet: the timer tries again
    try {
        if (self->retry_) g_source_remove(self->retry_);
        // Zeroed so that another loss of the bus can arm a new timer.
        self->retry_ = 0;
        say("a session bus is back: the inhibitions are taken again where its services run");
        self->attach(bus.get());
    } catch (...) {
    }
}

// logind lives on the system bus, which a session may lack (containers, test rigs): without it that road is
// simply not there. A private connection, so that its closing ends nothing else.
void BusInhibitor::connectSystemBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address) return;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &BusInhibitor::onSystemConnected, new std::weak_ptr<BusInhibitor*>(alive_));
    g_free(address);
}

void BusInhibitor::onSystemConnected(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<BusInhibitor*>> weak(static_cast<std::weak_ptr<BusInhibitor*>*>(data));
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, nullptr));
    auto alive = weak->lock();
    // Unlike the session bus, a failed connection here is not tried again.
    if (!alive || !bus) return;
    BusInhibitor* self = *alive;
    self->system_ = std::move(bus);
    GDBusConnection* system = self->system_.get();
    g_dbus_connection_set_exit_on_close(system, FALSE);
    self->systemClosedHandler_ =
        g_signal_connect(system, "closed", G_CALLBACK(&BusInhibitor::onSystemClosed), self);
    self->watches_[static_cast<int>(InhibitService::Login)] =
        g_bus_watch_name_on_connection(system, busName(InhibitService::Login), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &BusInhibitor::onAppeared, &BusInhibitor::onVanished, self, nullptr);
}

void BusInhibitor::onSystemClosed(GDBusConnection*, gboolean, GError*, gpointer data) noexcept {
    try {
        static_cast<BusInhibitor*>(data)->systemBusClosed();
    } catch (...) {
    }
}

// Same order as busClosed, but with no search afterwards. seen closes the logind descriptors along
// with marking the service as gone.
void BusInhibitor::systemBusClosed() {
    guint& w = watches_[static_cast<int>(InhibitService::Login)];
    if (w) g_bus_unwatch_name(w);
    w = 0;
    seen(InhibitService::Login, false);
    g_signal_handler_disconnect(system_.get(), systemClosedHandler_);
    systemClosedHandler_ = 0;
    system_.reset();
}

void BusInhibitor::closeLoginHold(std::uint32_t cookie) {
    auto it = loginHolds_.find(cookie);
    // Not an error: seen may have closed them all already. Close and erase belong together, as the
    // system reuses descriptor numbers and a stale one could close something else.
    if (it == loginHolds_.end()) return;
    close(it->second);
    loginHolds_.erase(it);
}

void BusInhibitor::onLoginInhibited(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<CallData> d(static_cast<CallData*>(data));
    GError* error = nullptr;
    GUnixFDList* list = nullptr;
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &list, result, &error);
    auto fds = GObjectPtr<GUnixFDList>::adopt(list);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        // g_unix_fd_list_get returns a duplicate that is ours to close. The list closes its own
        // copy when `fds` goes out of scope, so from then on ours alone keeps the inhibition.
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(list)) fd = g_unix_fd_list_get(list, index, nullptr);
    }
    auto alive = d->alive.lock();
    if (!alive) {
        if (fd >= 0) close(fd);
        if (error) g_error_free(error);
        return;
    }
    try {
        if (error) say(std::string(busName(d->service)) + ": " + error->message);
        (*alive)->loginAnswered(d->id, d->ticket, fd);
    } catch (...) {
    }
    if (error) g_error_free(error);
}

void BusInhibitor::loginAnswered(std::uint32_t id, std::uint64_t ticket, int fd) {
    std::optional<std::uint32_t> cookie;
    if (fd >= 0) {
        // logind gives no cookie, so one is made up to let the core treat all services alike. It
        // is stored before the core hears of it, because the core's steps may ask to close it at
        // once. Say 5 is given to an entry released meanwhile: either those steps close 5, or the
        // comparison at the end finds that the core does not hold 5 and closes it. A second close
        // finds nothing.
        cookie = nextLoginCookie_++;
        loginHolds_[*cookie] = fd;
    }
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        if (cookie) closeLoginHold(*cookie);
        return;
    }
    apply(id, it->second->core.answered(ticket, cookie));
    // An answer nobody keeps (its inhibition moved on, or logind left meanwhile) is not held open.
    if (cookie && it->second->core.cookie(InhibitService::Login) != cookie) closeLoginHold(*cookie);
}

}  // namespace orvell
