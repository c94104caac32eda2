#include "services/seq_midi.h"

#include <cerrno>

namespace orvell {

std::vector<std::int32_t> seqUids(const std::vector<SeqPortInfo>& ports) {
    std::vector<std::int32_t> uids;
    std::map<std::string, int> seen;
    for (const auto& p : ports) {
        std::string key = p.clientName + ":" + p.portName;
        int occurrence = seen[key]++;
        uids.push_back(stableMidiUid(occurrence == 0 ? key : key + "#" + std::to_string(occurrence)));
    }
    return uids;
}

namespace {
std::vector<MidiEndpoint> endpointsOf(const std::vector<SeqPortInfo>& ports) {
    auto uids = seqUids(ports);
    std::vector<MidiEndpoint> out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        MidiEndpoint e;
        e.uid = uids[i];
        e.displayName = ports[i].clientName + " " + ports[i].portName;
        e.name = ports[i].portName;
        out.push_back(std::move(e));
    }
    return out;
}
}  // namespace

bool SeqMidi::open(Notify notify, Read read) {
    openError_ = seq_.open();
    if (!openError_.empty()) return false;
    notify_ = std::move(notify);
    read_ = std::move(read);
    return true;
}

std::vector<MidiEndpoint> SeqMidi::sources() {
    sources_.clear();
    for (auto& p : seq_.ports())
        if (p.readable && !p.umpEndpoint) sources_.push_back(std::move(p));
    auto list = endpointsOf(sources_);
    sourceUids_.clear();
    for (const auto& e : list) sourceUids_.push_back(e.uid);
    resubscribe();
    return list;
}

std::vector<MidiEndpoint> SeqMidi::destinations() {
    destinations_.clear();
    for (auto& p : seq_.ports())
        if (p.writable && !p.umpEndpoint) destinations_.push_back(std::move(p));
    return endpointsOf(destinations_);
}

void SeqMidi::resubscribe() {
    // Derived again from every listing: an address may now belong to another ID (identical devices) and a
    // device that came back has a new address to subscribe.
    std::map<SeqAddress, std::intptr_t> refs;
    std::vector<SeqAddress> toSubscribe;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        refs[sources_[i].address] = static_cast<std::intptr_t>(sourceKey(sourceUids_[i]));
        if (wanted_.count(sourceUids_[i])) toSubscribe.push_back(sources_[i].address);
    }
    // After lost announcements a client may have ended and started again at the same address: what the
    // sequencer no longer holds is subscribed anew.
    if (verify_.exchange(false)) {
        std::set<SeqAddress> believed;
        {
            std::lock_guard lock(mutex_);
            believed = subscribed_;
        }
        for (const auto& a : believed) {
            if (seq_.subscribed(a)) continue;
            std::lock_guard lock(mutex_);
            subscribed_.erase(a);
        }
    }
    std::set<SeqAddress> subscribed;
    {
        std::lock_guard lock(mutex_);
        // An address that is not listed any more has no subscription left: a client that later gets the
        // same number must be subscribed again.
        for (auto it = subscribed_.begin(); it != subscribed_.end();)
            it = refs.count(*it) ? std::next(it) : subscribed_.erase(it);
        refByAddress_ = std::move(refs);
        subscribed = subscribed_;
    }
    for (const auto& a : toSubscribe) {
        if (subscribed.count(a)) continue;
        int rc = seq_.subscribe(a);
        // Already subscribed is as good as done; any other failure is tried again on the next change.
        if (rc == 0 || rc == -EBUSY) {
            std::lock_guard lock(mutex_);
            subscribed_.insert(a);
        }
    }
}

void SeqMidi::connectSource(std::size_t index, std::intptr_t) {
    if (index >= sources_.size()) return;
    wanted_.insert(sourceUids_[index]);
    resubscribe();
}

void SeqMidi::send(std::size_t index, const Bytes& bytes) {
    if (index >= destinations_.size()) return;
    SeqAddress to = destinations_[index].address;
    splitters_[to].push(bytes, [&](const Bytes& message) { (void)seq_.send(to, message); });
}

void SeqMidi::handle(const SeqEvent& event) {
    switch (event.kind) {
        case SeqEvent::Data: {
            std::intptr_t ref;
            {
                std::lock_guard lock(mutex_);
                auto it = refByAddress_.find(event.source);
                if (it == refByAddress_.end()) return;
                ref = it->second;
            }
            if (!event.bytes.empty() && read_) read_(ref, midiPacketList(event.bytes));
            return;
        }
        case SeqEvent::ClientExit:
        case SeqEvent::PortExit: {
            // Its subscriptions are gone with it; whatever comes back at that address is subscribed anew.
            std::lock_guard lock(mutex_);
            for (auto it = subscribed_.begin(); it != subscribed_.end();) {
                bool gone = it->client == event.source.client &&
                            (event.kind == SeqEvent::ClientExit || it->port == event.source.port);
                it = gone ? subscribed_.erase(it) : std::next(it);
            }
            for (auto it = refByAddress_.begin(); it != refByAddress_.end();) {
                bool gone = it->first.client == event.source.client &&
                            (event.kind == SeqEvent::ClientExit || it->first.port == event.source.port);
                it = gone ? refByAddress_.erase(it) : std::next(it);
            }
            break;
        }
        case SeqEvent::ClientStart:
        case SeqEvent::PortStart: {
            // A client or port that starts holds no subscription of ours, whatever we believed: its end may
            // have been lost, and a restarted client mostly gets its old number back.
            std::lock_guard lock(mutex_);
            for (auto it = subscribed_.begin(); it != subscribed_.end();) {
                bool fresh = it->client == event.source.client &&
                             (event.kind == SeqEvent::ClientStart || it->port == event.source.port);
                it = fresh ? subscribed_.erase(it) : std::next(it);
            }
            break;
        }
        case SeqEvent::Overflow:  // announcements may have been lost with the input: read everything again
            verify_ = true;
            break;
        case SeqEvent::ClientChange:
        case SeqEvent::PortChange:
            break;
        case SeqEvent::Other:
            return;
    }
    if (notify_) notify_();
}

}  // namespace orvell
