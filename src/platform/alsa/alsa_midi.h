#pragma once
// MIDI on the ALSA sequencer: a client "Orvell" with ports "in" and "out". The bookkeeping (which ports,
// their IDs, subscriptions, who sent what) is SeqMidi's; this file translates between it and alsa-lib:
// port listings, subscriptions, events in both directions, and the reader thread.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/midi.h"
#include "services/seq_midi.h"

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
    void reset();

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

// IDs of the ports in the given order (see seqUids).
std::vector<std::int32_t> alsaUids(const std::vector<AlsaPort>& ports);

// The kernel's capability bit of a MIDI 2.0 UMP endpoint port (kernel 6.5+; newer alsa-lib names it).
inline constexpr unsigned kSeqPortCapUmpEndpoint = 1u << 9;

// What the ALSA sequencer event says, for SeqMidi.
SeqEvent::Kind alsaEventKind(int type);

class AlsaSequencer final : public Sequencer {
public:
    AlsaSequencer() = default;
    ~AlsaSequencer() override;
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    std::string open() override;
    std::vector<SeqPortInfo> ports() override;
    int subscribe(SeqAddress from) override;
    bool subscribed(SeqAddress from) override;
    int send(SeqAddress to, const Bytes& message) override;

    snd_seq_t* handle() const { return seq_; }
    // Blocks up to `ms` for events and hands each to `each`; false once the sequencer is unusable.
    bool read(int ms, const std::function<void(const SeqEvent&)>& each);

private:
    void close();
    snd_seq_t* seq_ = nullptr;
    int inPort_ = -1, outPort_ = -1;
    AlsaCodec sendCodec_;
    AlsaCodec readCodec_;
};

class AlsaMidiSystem final : public MidiSystem {
public:
    AlsaMidiSystem();
    ~AlsaMidiSystem() override;
    AlsaMidiSystem(const AlsaMidiSystem&) = delete;
    AlsaMidiSystem& operator=(const AlsaMidiSystem&) = delete;

    bool open(Notify notify, Read read) override;
    std::vector<MidiEndpoint> sources() override { return midi_->sources(); }
    std::vector<MidiEndpoint> destinations() override { return midi_->destinations(); }
    void connectSource(std::size_t index, std::intptr_t ref) override { midi_->connectSource(index, ref); }
    void send(std::size_t index, const Bytes& bytes) override { midi_->send(index, bytes); }

private:
    AlsaSequencer seq_;
    std::unique_ptr<SeqMidi> midi_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace orvell
