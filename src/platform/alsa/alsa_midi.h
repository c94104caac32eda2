#pragma once
// MIDI on the ALSA sequencer: a client "Orvell" with ports "in" and "out"; every readable port of other
// clients is connected to "in"; announcements of the system become notifications. A device that comes
// back keeps its ID (a stable hash of its names) and is connected again here, since the sequencer drops
// subscriptions with the old client.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/midi.h"

namespace orvell {

// Bytes <-> sequencer events without loss: every status byte written out, SysEx passed in pieces.
class AlsaCodec {
public:
    AlsaCodec();
    ~AlsaCodec();
    AlsaCodec(const AlsaCodec&) = delete;
    AlsaCodec& operator=(const AlsaCodec&) = delete;
    // Calls `each` for every complete event at once: a SysEx event's data lives in the encoder's buffer,
    // which the next bytes overwrite.
    void encode(const Bytes& bytes, const std::function<void(snd_seq_event_t&)>& each);
    Bytes decode(const snd_seq_event_t& event);

private:
    snd_midi_event_t* encoder_ = nullptr;
    snd_midi_event_t* decoder_ = nullptr;
};

struct AlsaPort {
    int client = 0;
    int port = 0;
    std::string clientName;
    std::string portName;
};

// IDs of the ports in the given order: a hash of "client name:port name", with the occurrence number
// hashed in for the second and later ports of the same names (identical devices).
std::vector<std::int32_t> alsaUids(const std::vector<AlsaPort>& ports);

class AlsaMidiSystem final : public MidiSystem {
public:
    AlsaMidiSystem() = default;
    ~AlsaMidiSystem() override;
    AlsaMidiSystem(const AlsaMidiSystem&) = delete;
    AlsaMidiSystem& operator=(const AlsaMidiSystem&) = delete;

    bool open(Notify notify, Read read) override;
    std::vector<MidiEndpoint> sources() override;
    std::vector<MidiEndpoint> destinations() override;
    void connectSource(std::size_t index, std::intptr_t ref) override;
    void send(std::size_t index, const Bytes& bytes) override;

private:
    std::vector<AlsaPort> ports(unsigned capability);
    std::vector<MidiEndpoint> endpoints(const std::vector<AlsaPort>& ports);
    void readerLoop();

    snd_seq_t* seq_ = nullptr;
    int inPort_ = -1, outPort_ = -1;
    Notify notify_;
    Read read_;
    std::vector<AlsaPort> lastSources_, lastDestinations_;   // main thread
    std::vector<std::int32_t> lastSourceUids_;
    std::mutex mutex_;                                       // guards the two maps below
    std::map<std::pair<int, int>, std::intptr_t> refByAddress_;
    std::map<std::int32_t, std::intptr_t> connectedUids_;
    AlsaCodec sendCodec_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace orvell
