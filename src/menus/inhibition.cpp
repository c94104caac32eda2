/*
 * Decides which services should hold an inhibition and returns the calls that lead there, making
 * none itself. An event updates the state kept per service, then reconcile compares that state
 * with the roads wanted now and emits the difference. Requests and answers are matched by ticket;
 * a request no longer wanted moves to abandoned_, so that a cookie arriving late can still be
 * given back. The caller has to make the returned calls in order and bring their answers back
 * through answered.
 */
#include "menus/inhibition.h"

#include <algorithm>

namespace orvell {

namespace {

constexpr std::array<InhibitService, kInhibitServices> kAll = {
    InhibitService::SessionManager, InhibitService::ScreenSaver, InhibitService::PowerManagement,
    InhibitService::Login};

// The roads of each thing held, best first.
constexpr std::array<InhibitService, 3> kSuspendRoads = {InhibitService::SessionManager,
                                                         InhibitService::PowerManagement, InhibitService::Login};
constexpr std::array<InhibitService, 3> kIdleRoads = {InhibitService::SessionManager, InhibitService::ScreenSaver,
                                                      InhibitService::Login};

}  // namespace

const char* busName(InhibitService service) {
    switch (service) {
        case InhibitService::SessionManager: return "org.gnome.SessionManager";
        case InhibitService::ScreenSaver: return "org.freedesktop.ScreenSaver";
        case InhibitService::PowerManagement: return "org.freedesktop.PowerManagement";
        case InhibitService::Login: return "org.freedesktop.login1";
    }
    return "";
}

std::vector<InhibitRoad> inhibitRoads(unsigned holds, const std::array<bool, kInhibitServices>& usable) {
    // Bits gathered per service, so one chosen for both things gets a single entry. With holds 12
    // and the session manager usable, the result is {SessionManager, 12}; with only ScreenSaver
    // and Login usable, it is {ScreenSaver, 8} and {Login, 4}.
    std::array<unsigned, kInhibitServices> at{};
    auto pick = [&](unsigned thing, const auto& roads) {
        if (!(holds & thing)) return;
        for (InhibitService s : roads) {
            if (usable[static_cast<int>(s)]) {
                at[static_cast<int>(s)] |= thing;
                return;
            }
        }
    };
    pick(kHoldSuspend, kSuspendRoads);
    pick(kHoldIdle, kIdleRoads);
    std::vector<InhibitRoad> out;
    for (InhibitService s : kAll)
        if (at[static_cast<int>(s)]) out.push_back({s, at[static_cast<int>(s)]});
    return out;
}

std::vector<InhibitRoad> Inhibition::held() const {
    std::vector<InhibitRoad> out;
    for (InhibitService s : kAll) {
        const Road& r = roads_[static_cast<int>(s)];
        if (r.held) out.push_back({s, r.held->holds});
    }
    return out;
}

std::optional<std::uint32_t> Inhibition::cookie(InhibitService service) const {
    const Road& r = roads_[static_cast<int>(service)];
    if (!r.held) return std::nullopt;
    return r.held->cookie;
}

InhibitSteps Inhibition::present(InhibitService service, bool up_now) {
    InhibitSteps steps;
    Road& r = road(service);
    // A repeated report changes nothing; above all it does not clear an earlier refusal.
    if (r.up == up_now) return steps;
    r.up = up_now;
    if (up_now) {
        // A service that comes (back) gets a fresh chance, even one that refused before.
        r.refused = false;
    } else {
        if (r.held) {
            // Its cookie went with it.
            r.held.reset();
            if (!released_) steps.notes.push_back(what_ + " lost: " + busName(service) + " left its bus");
        }
        // Requests to a service that left are forgotten, abandoned ones too: an answer that still
        // comes for them matches no ticket and is ignored.
        r.pending.reset();
        abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                                        [service](const Pending& p) { return p.service == service; }),
                         abandoned_.end());
    }
    reconcile(steps);
    return steps;
}

InhibitSteps Inhibition::answered(std::uint64_t ticket, std::optional<std::uint32_t> cookie) {
    InhibitSteps steps;
    auto old = std::find_if(abandoned_.begin(), abandoned_.end(), [ticket](const Pending& p) { return p.ticket == ticket; });
    if (old != abandoned_.end()) {
        InhibitService service = old->service;
        abandoned_.erase(old);
        // The road has moved on since this request, so its state is left alone: a cookie goes
        // straight back, and a failure does not count as a refusal.
        if (cookie && road(service).up) steps.calls.push_back({InhibitCall::Uninhibit, service, 0, *cookie, 0});
        return steps;
    }
    for (InhibitService service : kAll) {
        Road& r = road(service);
        if (!r.pending || r.pending->ticket != ticket) continue;
        unsigned holds = r.pending->holds;
        r.pending.reset();
        if (cookie) {
            r.held = Held{*cookie, holds};
        } else {
            r.refused = true;
            steps.notes.push_back(what_ + " failed: " + busName(service) + " did not grant it");
        }
        // After a refusal this turns to the next usable road: idle refused by the screen saver is
        // asked of Login if that is up.
        reconcile(steps);
        return steps;
    }
    return steps;  // its service left meanwhile
}

InhibitSteps Inhibition::release() {
    InhibitSteps steps;
    released_ = true;
    reconcile(steps);
    return steps;
}

void Inhibition::reconcile(InhibitSteps& steps) {
    // Stays all zero once released, so the loops below give everything back and ask for nothing.
    std::array<unsigned, kInhibitServices> want{};
    if (!released_) {
        std::array<bool, kInhibitServices> usable{};
        for (InhibitService s : kAll) usable[static_cast<int>(s)] = road(s).up && !road(s).refused;
        for (const InhibitRoad& w : inhibitRoads(holds_, usable)) want[static_cast<int>(w.service)] = w.holds;
    }
    // What is no longer wanted (or wanted with other things held) is given back first, then the rest asked.
    for (InhibitService s : kAll) {
        Road& r = road(s);
        unsigned w = want[static_cast<int>(s)];
        // A request already sent cannot be changed. If Login alone was asked for 12 and
        // PowerManagement appears, Login is now wanted for 8 only: the old ticket is abandoned,
        // and 4 and 8 are asked anew under fresh tickets.
        if (r.pending && r.pending->holds != w) {
            abandoned_.push_back(*r.pending);
            r.pending.reset();
        }
        if (r.held && r.held->holds != w) {
            steps.calls.push_back({InhibitCall::Uninhibit, s, 0, r.held->cookie, 0});
            r.held.reset();
        }
    }
    for (InhibitService s : kAll) {
        Road& r = road(s);
        unsigned w = want[static_cast<int>(s)];
        // A request still waiting for its answer counts as taken, so further events do not ask the
        // same service twice.
        if (w && !r.held && !r.pending) {
            r.pending = Pending{s, nextTicket_++, w};
            steps.calls.push_back({InhibitCall::Inhibit, s, r.pending->ticket, 0, w});
        }
    }
}

}  // namespace orvell
