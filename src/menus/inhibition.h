#pragma once
// One inhibition (keep-awake, or the idle-suspend hold of the whole run) kept on whichever desktop service
// runs: the session manager when it is on the bus, else the freedesktop screen saver. Services come and go
// (a desktop restarts them, a bus closes); the inhibition follows them: taken again when one appears or
// comes back, moved to the session manager when it turns up, reported when it is lost or refused.
//
// Pure decisions, no bus: the platform feeds in what it sees (names appearing and vanishing, answers) and
// makes the calls returned. Everything runs on the main thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

enum class InhibitService { SessionManager = 0, ScreenSaver = 1 };

// Well-known bus name of a service, for messages and calls.
const char* busName(InhibitService service);

struct InhibitCall {
    enum Kind { Inhibit, Uninhibit } kind;
    InhibitService service;
    std::uint64_t ticket = 0;   // Inhibit: the ticket its answer must carry back
    std::uint32_t cookie = 0;   // Uninhibit: the service's cookie
    bool operator==(const InhibitCall&) const = default;
};

// What to do after an event: calls to make, in order, and lines to say on standard error.
struct InhibitSteps {
    std::vector<InhibitCall> calls;
    std::vector<std::string> notes;
};

class Inhibition {
public:
    // `what` names the inhibition in notes ("keep-awake").
    explicit Inhibition(std::string what) : what_(std::move(what)) {}

    // A service's name got an owner on the bus (true) or lost it (false).
    InhibitSteps present(InhibitService service, bool up);
    // The answer to the Inhibit call of `ticket`: the service's cookie, or none when it failed or timed out.
    InhibitSteps answered(std::uint64_t ticket, std::optional<std::uint32_t> cookie);
    // Ends the inhibition for good: what is held is given back, a late answer is given back on arrival.
    InhibitSteps release();

    // The service that holds it now, if any.
    std::optional<InhibitService> heldBy() const;
    bool released() const { return released_; }

private:
    struct Held {
        InhibitService service;
        std::uint32_t cookie;
    };
    struct Pending {
        InhibitService service;
        std::uint64_t ticket;
    };
    void reconcile(InhibitSteps& steps);
    bool& up(InhibitService s) { return up_[static_cast<int>(s)]; }
    bool& refused(InhibitService s) { return refused_[static_cast<int>(s)]; }

    std::string what_;
    std::array<bool, 2> up_{};
    std::array<bool, 2> refused_{};  // refused or never answered since the service last appeared
    std::optional<Held> held_;
    std::optional<Pending> pending_;
    std::vector<Pending> abandoned_;  // asked, no longer wanted: given back when the answer comes
    std::uint64_t nextTicket_ = 1;
    bool released_ = false;
};

}  // namespace orvell
