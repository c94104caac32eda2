#include "services/midi_stream.h"

namespace orvell {

namespace {
// Data bytes after a status byte.
std::size_t dataLength(std::uint8_t status) {
    if (status < 0xF0) {
        static constexpr std::size_t byHighNibble[] = {2, 2, 2, 2, 1, 1, 2};
        return byHighNibble[(status >> 4) - 8];
    }
    switch (status) {
        case 0xF1: case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}
}  // namespace

std::vector<MidiPacket> midiPacketList(const Bytes& bytes) {
    std::vector<MidiPacket> packets;
    for (std::size_t at = 0; at < bytes.size(); at += kMidiMaxPacket) {
        std::size_t n = std::min(kMidiMaxPacket, bytes.size() - at);
        MidiPacket p;
        p.length = static_cast<std::uint16_t>(n);
        p.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        packets.push_back(std::move(p));
    }
    return packets;
}

void MidiMessageSplitter::push(const Bytes& bytes, const std::function<void(const Bytes&)>& message) {
    for (std::uint8_t b : bytes) {
        if (b >= 0xF8) {  // real time: alone, also in the middle of another message
            message({b});
            continue;
        }
        if (sysex_) {
            if (b < 0x80 || b == 0xF7) {
                message_.push_back(b);
                if (b == 0xF7) {
                    message(message_);
                    message_.clear();
                    sysex_ = false;
                } else if (message_.size() >= kMaxMessage) {
                    message(message_);
                    message_.clear();
                }
                continue;
            }
            message(message_);  // a status ends an unfinished SysEx: what came goes out as it came
            message_.clear();
            sysex_ = false;
        }
        if (b == 0xF0) {
            message_ = {b};
            sysex_ = true;
            running_ = 0;
            continue;
        }
        if (b == 0xF7) continue;  // an end of SysEx without a start
        if (b >= 0x80) {
            message_ = {b};
            need_ = dataLength(b);
            running_ = b < 0xF0 ? b : 0;  // system common ends running status
        } else {
            if (message_.empty()) {
                if (!running_) continue;  // data without any status
                message_ = {running_};
                need_ = dataLength(running_);
            }
            message_.push_back(b);
        }
        if (message_.size() == need_ + 1) {
            message(message_);
            message_.clear();
        }
    }
}

}  // namespace orvell
