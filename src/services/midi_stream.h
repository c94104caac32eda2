#pragma once
// MIDI byte streams cut to what a backend needs: packet lists of at most 256 bytes for the page's input,
// and whole messages for outputs whose peers read one event as one message.
#include <cstdint>
#include <functional>
#include <vector>

#include "bridge/ports.h"
#include "services/midi.h"

namespace orvell {

// One packet list holding every byte in order, as packets of at most 256 bytes (the read handler joins
// them again). Empty for no bytes.
std::vector<MidiPacket> midiPacketList(const Bytes& bytes);

// Splits what the page sends to one destination into complete messages: one message per status (running
// status written out), real-time bytes alone wherever they stand, SysEx whole from F0 to F7 even when it
// came in several sends. Data bytes without a status are dropped; an unfinished SysEx that a new status
// interrupts goes out as it was, so no byte the page sent is withheld. Keep one per destination, so an
// unfinished message to one device is never completed by bytes meant for another.
class MidiMessageSplitter {
public:
    // A SysEx longer than this goes out in pieces of this size: a JACK period's MIDI buffer holds about
    // 32 KB in all, and an event that can never fit would be dropped whole.
    static constexpr std::size_t kMaxMessage = 16384;
    void push(const Bytes& bytes, const std::function<void(const Bytes&)>& message);

private:
    Bytes message_;
    std::size_t need_ = 0;
    std::uint8_t running_ = 0;
    bool sysex_ = false;
};

}  // namespace orvell
