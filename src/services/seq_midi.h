#pragma once
// MIDI over a sequencer that has clients and ports with addresses (the ALSA sequencer): which ports are
// sources and destinations, their stable IDs, which addresses are subscribed, what an incoming event's
// sender is called towards the page. The sequencer itself is reached through `Sequencer`, so this
// bookkeeping is tested against a fake; the ALSA file only translates calls and events.
//
// What the page can rely on:
// - Every readable port of another client is a source; a device keeps its ID (a hash of its names, with
//   the occurrence number for identical devices) and is subscribed again on every listing after a
//   replug. When the first of two identical devices goes, the second becomes occurrence 0 and takes that
//   ID; its input is then reported under it.
// - A subscription that fails is tried again on the next change of the setup.
// - Input from a port that the program did not subscribe (a patchbay routing another program to
//   "Orvell:in") is reported under that port's ID when the port is a listed source; input from anything
//   else (a port that is not readable by others, or the system) is dropped.
// - When the kernel reports that input was lost (its queue overflowed), the setup is read again as after
//   a change, since announcements may have been lost with it, and every subscription the sequencer no
//   longer holds is made again (a client that restarted meanwhile at the same address).
// - A client that restarts (the same names, mostly the same number) keeps its IDs in and out and is
//   subscribed again, as for a replug.
// - MIDI 2.0 devices: the UMP endpoint port repeats what its group ports carry and is not listed.
// - Output: one message parser per destination; each complete message goes out as events at once. A
//   hardware port's kernel buffer holds about 4 KB: a longer SysEx to slow hardware may be cut by the
//   kernel although the send succeeds.
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/midi.h"
#include "services/midi_stream.h"

namespace orvell {

struct SeqAddress {
    int client = 0;
    int port = 0;
    auto operator<=>(const SeqAddress&) const = default;
};

struct SeqPortInfo {
    SeqAddress address;
    std::string clientName;
    std::string portName;
    bool readable = false;   // others can subscribe to read from it (a source)
    bool writable = false;   // others can subscribe to write to it (a destination)
    bool umpEndpoint = false;
};

// One event from the sequencer, already decoded.
struct SeqEvent {
    enum Kind { Data, ClientStart, ClientExit, ClientChange, PortStart, PortExit, PortChange, Overflow, Other };
    Kind kind = Other;
    SeqAddress source;   // Data: the sender; announcements: the client/port concerned
    Bytes bytes;         // Data only
};

class Sequencer {
public:
    virtual ~Sequencer() = default;
    // Opens the client "Orvell" with ports "in" and "out", makes the input pool large enough for long SysEx
    // and subscribes to the system's announcements. Empty on success, otherwise what failed.
    virtual std::string open() = 0;
    // Every port of every other client, in the sequencer's order (the system client left out).
    virtual std::vector<SeqPortInfo> ports() = 0;
    // Subscribes "in" to the port: 0, or a negative errno value (-EBUSY when it already is).
    virtual int subscribe(SeqAddress from) = 0;
    // Whether the sequencer still holds the subscription of "in" to the port.
    virtual bool subscribed(SeqAddress from) = 0;
    // Sends one complete message to the port now: 0 or a negative errno value.
    virtual int send(SeqAddress to, const Bytes& message) = 0;
};

// IDs of the ports in the given order: a hash of "client name:port name", with the occurrence number
// hashed in for the second and later ports of the same names (identical devices).
std::vector<std::int32_t> seqUids(const std::vector<SeqPortInfo>& ports);

class SeqMidi final : public MidiSystem {
public:
    explicit SeqMidi(Sequencer& sequencer) : seq_(sequencer) {}

    bool open(Notify notify, Read read) override;
    std::vector<MidiEndpoint> sources() override;
    std::vector<MidiEndpoint> destinations() override;
    void connectSource(std::size_t index, std::intptr_t ref) override;
    void send(std::size_t index, const Bytes& bytes) override;

    // The reader thread hands every event here.
    void handle(const SeqEvent& event);
    const std::string& openError() const { return openError_; }

private:
    void resubscribe();  // main thread, with the lists just read

    Sequencer& seq_;
    Notify notify_;
    Read read_;
    std::string openError_;
    // main thread
    std::vector<SeqPortInfo> sources_, destinations_;
    std::vector<std::int32_t> sourceUids_;
    std::set<std::int32_t> wanted_;   // source IDs the service connected
    std::map<SeqAddress, MidiMessageSplitter> splitters_;
    // shared with the reader thread
    std::mutex mutex_;
    std::map<SeqAddress, std::intptr_t> refByAddress_;  // every listed source
    std::set<SeqAddress> subscribed_;
    std::atomic<bool> verify_{false};  // input was lost: check subscribed_ against the sequencer
};

}  // namespace orvell
