#pragma once
// Single instance without the session bus: an flock'ed file in the user's runtime folder
// ($XDG_RUNTIME_DIR) that the running instance holds for its whole life. The bus still carries files to the
// running instance when it can; the lock only tells a later launch that one runs when the bus cannot (lost,
// or a different one), so that it does not start a rival competing for the same ports.
#include <string>

namespace orvell {

class InstanceLock {
public:
    // Takes the lock at once if it is free. Without a runtime folder nothing is locked and owned() is true.
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // This process holds the lock (or there is no place for one).
    bool owned() const { return owned_; }

private:
    int fd_ = -1;
    bool owned_ = true;
};

}  // namespace orvell
