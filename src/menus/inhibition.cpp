/*
 * Decides which of two desktop services should hold one inhibition and returns the calls that
 * bring this about. Events update the recorded state, and reconcile then compares it with the
 * service now wanted. A request no longer wanted is remembered until its answer comes or its
 * service leaves, so that a late cookie can be given back.
 */
#include "menus/inhibition.h"

#include <algorithm>

namespace orvell {

const char* busName(InhibitService service) {
    return service == InhibitService::SessionManager ? "org.gnome.SessionManager" : "org.freedesktop.ScreenSaver";
}

std::optional<InhibitService> Inhibition::heldBy() const {
    if (!held_) return std::nullopt;
    return held_->service;
}

InhibitSteps Inhibition::present(InhibitService service, bool up_now) {
    InhibitSteps steps;
    bool& u = up(service);
    // A repeated report changes nothing, so it does not clear an earlier refusal.
    if (u == up_now) return steps;
    u = up_now;
    if (up_now) {
        // A service that comes (back) gets a fresh chance, even one that refused before.
        refused(service) = false;
    } else {
        if (held_ && held_->service == service) {
            // Its cookie went with it.
            held_.reset();
            if (!released_)
                steps.notes.push_back(what_ + " lost: " + busName(service) + " left the session bus");
        }
        if (pending_ && pending_->service == service) pending_.reset();
        // With its requests forgotten, a late answer from the departed service matches no ticket
        // and is ignored.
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
        if (cookie && up(service)) steps.calls.push_back({InhibitCall::Uninhibit, service, 0, *cookie});
        return steps;
    }
    if (!pending_ || pending_->ticket != ticket) return steps;  // its service left meanwhile
    InhibitService service = pending_->service;
    pending_.reset();
    if (cookie) {
        held_ = Held{service, *cookie};
    } else {
        // Set before reconcile, so the choice passes on: if the session manager refuses, the
        // screen saver is asked next when it is up.
        refused(service) = true;
        steps.notes.push_back(what_ + " failed: " + busName(service) + " did not grant it");
    }
    reconcile(steps);
    return steps;
}

InhibitSteps Inhibition::release() {
    InhibitSteps steps;
    released_ = true;
    reconcile(steps);
    return steps;
}

// Example: the screen saver holds cookie 7 when the session manager appears. The steps are
// Uninhibit with 7, then Inhibit with a new ticket.
void Inhibition::reconcile(InhibitSteps& steps) {
    // The session manager when it runs and grants it, else the screen saver.
    std::optional<InhibitService> want;
    if (!released_) {
        for (InhibitService s : {InhibitService::SessionManager, InhibitService::ScreenSaver}) {
            if (up(s) && !refused(s)) {
                want = s;
                break;
            }
        }
    }
    if (pending_ && (!want || pending_->service != *want)) {
        abandoned_.push_back(*pending_);
        pending_.reset();
    }
    if (held_ && (!want || held_->service != *want)) {
        steps.calls.push_back({InhibitCall::Uninhibit, held_->service, 0, held_->cookie});
        held_.reset();
    }
    // Whatever is still held or pending here belongs to the wanted service, so asking again would
    // duplicate it.
    if (want && !held_ && !pending_) {
        pending_ = Pending{*want, nextTicket_++};
        steps.calls.push_back({InhibitCall::Inhibit, *want, pending_->ticket, 0});
    }
}

}  // namespace orvell
