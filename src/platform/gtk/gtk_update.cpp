/*
 * Makes the updater from its network and machine parts, ties it to the application action, and
 * completes its start once the program has launched. setUpUpdates comes first, since
 * updatesLaunched works on the parts it returns. Callbacks that may run later hold the delegate
 * and the updater weakly, so neither is kept alive by them.
 */
#include "platform/gtk/gtk_update.h"

#include "bridge/url.h"

namespace orvell {

std::unique_ptr<UpdateParts> setUpUpdates(GApplication* app, const std::shared_ptr<AppDelegate>& delegate,
                                          Shell& shell, System& system, MainQueue& queue,
                                          const std::string& trustCertPath, const std::string& publicKey) {
    auto parts = std::make_unique<UpdateParts>();
    parts->net = std::make_unique<SoupUpdateNet>(trustCertPath, parseHostSetting(delegate->values().HOST).host);
    parts->machine = std::make_unique<PosixUpdateMachine>();
    parts->updater = std::make_shared<Updater>(delegate, shell, system, queue, *parts->net, *parts->machine, publicKey);

    GSimpleAction* action = g_simple_action_new("check-update", nullptr);
    // Heap-held because the signal carries one plain pointer; the closure's destroy function
    // deletes it when the handler goes.
    auto* hook = new std::weak_ptr<AppDelegate>(delegate);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) noexcept {
            auto d = static_cast<std::weak_ptr<AppDelegate>*>(data)->lock();
            if (!d) return;
            try {
                d->checkUpdate(false);
            } catch (...) {
            }
        }),
        hook, +[](gpointer data, GClosure*) noexcept { delete static_cast<std::weak_ptr<AppDelegate>*>(data); },
        G_CONNECT_DEFAULT);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    // The application's action map holds its own reference, so this gives up only the one from
    // creation.
    g_object_unref(action);
    return parts;
}

void updatesLaunched(UpdateParts& parts, MainQueue& queue, GtkWindow* mainWindow) {
    if (!mainWindow) return;  // a relocating launch ends at once
    // A variable that is set but empty counts as unset. The path is copied, as the environment's
    // own string may change before the window is mapped.
    if (const char* marker = g_getenv(kStartedVariable); marker && *marker) {
        // Shown is when the display has mapped it; the page may take as long as it likes to load.
        g_signal_connect_data(
            mainWindow, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) noexcept -> gboolean {
                g_file_set_contents(static_cast<const char*>(data), "", 0, nullptr);
                return FALSE;
            }),
            g_strdup(marker), +[](gpointer data, GClosure*) noexcept { g_free(data); }, G_CONNECT_DEFAULT);
    }
    std::weak_ptr<Updater> weak = parts.updater;
    // If the parts are released before the queue reaches this, lock() gives null and nothing runs.
    queue.post([weak] {
        if (auto u = weak.lock()) u->launched();
    });
}

}  // namespace orvell
