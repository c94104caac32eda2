#pragma once
// Work the owner starts but does not do itself: the menu bar and keep-awake (the menu commands), the update
// check and install (the updater). Given to the owner at construction; unit tests record the calls.
#include <functional>

namespace orvell {

class MenuWork {
public:
    virtual ~MenuWork() = default;
    // Builds the whole bar again from the owner's state and installs it.
    virtual void buildMenu() = 0;
    // Holds or gives back the display-sleep assertion; the cookie is kept by the owner (`sleepID`).
    virtual void setAwake(bool on) = 0;
    virtual void releaseAwake() = 0;
};

class UpdateWork {
public:
    virtual ~UpdateWork() = default;
    virtual void checkUpdate(bool quiet) = 0;
    virtual void doUpdate() = 0;
};

// The owner's collaborators that are not devices. A null one is left out (its work does nothing).
struct OwnerWork {
    MenuWork* menus = nullptr;
    UpdateWork* updates = nullptr;
    // Monotonic seconds; the steady clock when empty.
    std::function<double()> clock;
};

}  // namespace orvell
