#pragma once
// MIDI: one client that listens to every source, lists sources and destinations for the page and sends
// bytes to a destination. Bytes pass through uninterpreted; the page parses MIDI.
//
// The system underneath (ALSA sequencer, JACK, or a fake in tests) is reached through MidiSystem, a
// transport of plain functions, so the rules here hold the same on every backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/main_queue.h"
#include "bridge/ports.h"

namespace orvell {

struct MidiEndpoint {
    std::int32_t uid = 0;
    std::optional<std::string> displayName;
    std::optional<std::string> name;
};

// One packet as the system delivers it: its length field and its bytes (which may be fewer or more).
struct MidiPacket {
    std::uint16_t length = 0;
    std::vector<std::uint8_t> data;
};

class MidiSystem {
public:
    virtual ~MidiSystem() = default;
    using Notify = std::function<void()>;
    // `ref` is the value given when the source was connected; called on the system's own thread.
    using Read = std::function<void(std::intptr_t ref, const std::vector<MidiPacket>& packets)>;
    // Creates the client "Orvell" with ports "in" and "out"; false when there is no MIDI system.
    virtual bool open(Notify notify, Read read) = 0;
    virtual std::vector<MidiEndpoint> sources() = 0;
    virtual std::vector<MidiEndpoint> destinations() = 0;
    virtual void connectSource(std::size_t index, std::intptr_t ref) = 0;
    // One packet of 1-256 bytes to the destination at `index`, now.
    virtual void send(std::size_t index, const Bytes& bytes) = 0;
};

inline constexpr std::size_t kMidiMaxPacket = 256;

// "+12" -> 12, "-5" -> -5; absent for anything else or outside the signed 32-bit range.
std::optional<std::int32_t> parseMidiUid(const std::string& text);
std::int32_t sourceKey(std::int32_t uid);
std::string endpointName(const MidiEndpoint& e);
// The bytes of a packet list: the first min(length, 256) bytes of each packet, in order.
Bytes packetBytes(const std::vector<MidiPacket>& packets);
std::int64_t wallClockMs();
// A stable signed 32-bit ID for an endpoint's names (FNV-1a): a device keeps its ID when it comes back.
std::int32_t stableMidiUid(const std::string& names);

class Midi final : public MidiPort {
public:
    Midi(MidiSystem& system, MainQueue& queue, std::function<std::int64_t()> clock = wallClockMs);

    void start() override;
    void connectAll();
    nlohmann::json list() override;
    void send(const std::string& endpointId, const Bytes& bytes) override;
    const std::set<std::int32_t>& connected() const { return connected_; }

private:
    MidiSystem& system_;
    MainQueue& queue_;
    std::function<std::int64_t()> clock_;
    std::set<std::int32_t> connected_;
    // The system's handlers hold this weakly: after the service is gone their tasks do nothing.
    std::shared_ptr<Midi*> self_ = std::make_shared<Midi*>(this);
};

}  // namespace orvell
