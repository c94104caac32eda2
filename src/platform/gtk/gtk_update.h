#pragma once
// Makes the updater (the owner reaches it through the UpdateWork it was given at construction) and wires
// it to the application: the application action "check-update" (the menu's "업데이트 확인…" item and other
// programs on the session bus reach the loud check through it).
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/app_delegate.h"
#include "platform/soup/soup_update_net.h"
#include "platform/update/posix_update_machine.h"
#include "update/swap_script.h"
#include "update/updater.h"

namespace orvell {

struct UpdateParts {
    std::unique_ptr<SoupUpdateNet> net;
    std::unique_ptr<PosixUpdateMachine> machine;
    std::shared_ptr<Updater> updater;
};

std::unique_ptr<UpdateParts> setUpUpdates(GApplication* app, const std::shared_ptr<AppDelegate>& delegate,
                                          Shell& shell, System& system, MainQueue& queue,
                                          const std::string& trustCertPath, const std::string& publicKey);

// After launch (with the main window made): tells the swap that started this program, when one did, that its
// main window is shown; and lets the updater report a failed swap and clear what interrupted ones left.
void updatesLaunched(UpdateParts& parts, MainQueue& queue, GtkWindow* mainWindow);

}  // namespace orvell
