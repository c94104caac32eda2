#pragma once
// One inhibition (keep-awake, or the idle-suspend hold of the whole run) kept on whichever desktop services
// run. What it holds off is idle (the screen dimming, blanking and locking) and suspend, each on its own
// road: the session manager holds both in one call where it runs; else suspend goes to the freedesktop power
// management service (KDE's power daemon, which treats screen-saver inhibitions as screen-only) or, without
// one, to logind's sleep inhibitor on the system bus; idle goes to the freedesktop screen saver, else logind's
// idle inhibitor. Services come and go (a desktop restarts them, a bus closes); the inhibition follows them:
// taken again when one appears or comes back, moved to a better road when it turns up, reported when it is
// lost or refused.
//
// Pure decisions, no bus: the platform feeds in what it sees (names appearing and vanishing, answers) and
// makes the calls returned. Everything runs on the main thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

enum class InhibitService { SessionManager = 0, ScreenSaver = 1, PowerManagement = 2, Login = 3 };
inline constexpr int kInhibitServices = 4;

// What an inhibition holds off, as the session manager's Inhibit flags (also used for the other services).
inline constexpr unsigned kHoldSuspend = 4;
inline constexpr unsigned kHoldIdle = 8;

// Well-known bus name of a service, for messages and calls.
const char* busName(InhibitService service);

// One service to hold and what it holds there.
struct InhibitRoad {
    InhibitService service;
    unsigned holds;
    bool operator==(const InhibitRoad&) const = default;
};

// Which services hold an inhibition of `holds` (kHoldIdle and/or kHoldSuspend) when the services in `usable`
// run and have not refused it: at most one road per thing held, in the order of the services. A thing with
// no usable road is not held.
std::vector<InhibitRoad> inhibitRoads(unsigned holds, const std::array<bool, kInhibitServices>& usable);

struct InhibitCall {
    enum Kind { Inhibit, Uninhibit } kind;
    InhibitService service;
    std::uint64_t ticket = 0;   // Inhibit: the ticket its answer must carry back
    std::uint32_t cookie = 0;   // Uninhibit: the service's cookie
    unsigned holds = 0;         // Inhibit: what this service is asked to hold off
    bool operator==(const InhibitCall&) const = default;
};

// What to do after an event: calls to make, in order, and lines to say on standard error.
struct InhibitSteps {
    std::vector<InhibitCall> calls;
    std::vector<std::string> notes;
};

class Inhibition {
public:
    // `what` names the inhibition in notes ("keep-awake"); `holds` is what it holds off.
    Inhibition(std::string what, unsigned holds) : what_(std::move(what)), holds_(holds) {}

    // A service's name got an owner on its bus (true) or lost it (false).
    InhibitSteps present(InhibitService service, bool up);
    // The answer to the Inhibit call of `ticket`: the service's cookie, or none when it failed or timed out.
    InhibitSteps answered(std::uint64_t ticket, std::optional<std::uint32_t> cookie);
    // Ends the inhibition for good: what is held is given back, a late answer is given back on arrival.
    InhibitSteps release();

    // The services that hold it now, in service order, and what each holds.
    std::vector<InhibitRoad> held() const;
    // The cookie a service holds it with, if it does.
    std::optional<std::uint32_t> cookie(InhibitService service) const;
    bool released() const { return released_; }
    unsigned holds() const { return holds_; }

private:
    struct Held {
        std::uint32_t cookie;
        unsigned holds;
    };
    struct Pending {
        InhibitService service;
        std::uint64_t ticket;
        unsigned holds;
    };
    struct Road {
        bool up = false;
        bool refused = false;  // refused or never answered since the service last appeared
        std::optional<Held> held;
        std::optional<Pending> pending;
    };
    void reconcile(InhibitSteps& steps);
    Road& road(InhibitService s) { return roads_[static_cast<int>(s)]; }

    std::string what_;
    unsigned holds_;
    std::array<Road, kInhibitServices> roads_{};
    std::vector<Pending> abandoned_;  // asked, no longer wanted: given back when the answer comes
    std::uint64_t nextTicket_ = 1;
    bool released_ = false;
};

}  // namespace orvell
