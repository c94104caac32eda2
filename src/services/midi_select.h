/*
 * Presents several MIDI backends as one: open tries them in the given order and keeps the first
 * that succeeds, and the other calls forward to it.
 */
#pragma once
// The first MIDI system that opens: the ALSA sequencer, else a running JACK server, else none.
#include <memory>
#include <vector>

#include "services/midi.h"

namespace orvell {

class FirstAvailableMidi final : public MidiSystem {
public:
    explicit FirstAvailableMidi(std::vector<std::unique_ptr<MidiSystem>> candidates)
        : candidates_(std::move(candidates)) {}
    bool open(Notify notify, Read read) override {
        for (auto& c : candidates_) {
            // Passed as copies, not moved: the next candidate still needs both handlers if this
            // one fails.
            if (c->open(notify, read)) {
                chosen_ = c.get();
                return true;
            }
        }
        return false;
    }
    // Until an open succeeds, both lists are empty and connects and sends do nothing.
    std::vector<MidiEndpoint> sources() override { return chosen_ ? chosen_->sources() : std::vector<MidiEndpoint>{}; }
    std::vector<MidiEndpoint> destinations() override {
        return chosen_ ? chosen_->destinations() : std::vector<MidiEndpoint>{};
    }
    void connectSource(std::size_t i, std::intptr_t ref) override {
        if (chosen_) chosen_->connectSource(i, ref);
    }
    void send(std::size_t i, const Bytes& bytes) override {
        if (chosen_) chosen_->send(i, bytes);
    }

private:
    std::vector<std::unique_ptr<MidiSystem>> candidates_;
    // Not owning: points into candidates_, which also keeps the backends that failed to open.
    MidiSystem* chosen_ = nullptr;
};

}  // namespace orvell
