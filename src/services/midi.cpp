/*
 * Connects to the MIDI sources, passes their bytes on with a timestamp, and sends bytes to a
 * destination chosen by ID. Input is joined and stamped on the system's thread, then posted to the
 * main queue, where the callback runs. A change of the setup takes the same way and connects new
 * sources before it is reported. The set of connected uids has no lock, so start, listing and
 * sending belong on the main thread.
 */
#include "services/midi.h"

#include <chrono>
#include <limits>

namespace orvell {

std::optional<std::int32_t> parseMidiUid(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at each digit so that long input cannot overflow; the limit is one above the
        // maximum to let -2147483648 through, and the test below refuses the same number without a
        // minus.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Listing and connecting both go through this, so the ID on incoming bytes equals the listed one;
// a source with uid 0 appears as i1.
std::int32_t sourceKey(std::int32_t uid) { return uid == 0 ? 1 : uid; }

namespace {
// "i"/"o" followed by the number. Built by appending: GCC 12 at -O3 reports a false -Wrestrict for
// a one-character literal + a temporary string.
std::string endpointId(char kind, std::int64_t number) {
    std::string id(1, kind);
    id += std::to_string(number);
    return id;
}
}  // namespace

std::string endpointName(const MidiEndpoint& e) {
    if (e.displayName && !e.displayName->empty()) return *e.displayName;
    if (e.name && !e.name->empty()) return *e.name;
    return "MIDI";
}

Bytes packetBytes(const std::vector<MidiPacket>& packets) {
    Bytes out;
    for (const auto& p : packets) {
        // Bounded by the real data too: a length of 3 with 2 bytes present takes 2.
        std::size_t take = std::min<std::size_t>({p.length, kMidiMaxPacket, p.data.size()});
        out.insert(out.end(), p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

std::int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int32_t stableMidiUid(const std::string& names) {
    std::uint32_t h = 2166136261u;
    // Unsigned, since a negative char would flip the upper bits as well and give non-ASCII names
    // other IDs.
    for (unsigned char c : names) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<std::int32_t>(h);
}

Midi::Midi(MidiSystem& system, MainQueue& queue, std::function<std::int64_t()> clock)
    : system_(system), queue_(queue), clock_(std::move(clock)) {}

void Midi::start() {
    std::weak_ptr<Midi*> weak = self_;
    MainQueue* queue = &queue_;
    auto notify = [weak, queue] {
        queue->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            (*self)->connectAll();
            self = weak.lock();
            if (self && (*self)->onChange) (*self)->onChange();
        });
    };
    auto clock = clock_;
    auto read = [weak, queue, clock](std::intptr_t ref, const std::vector<MidiPacket>& packets) {
        std::string id = endpointId('i', static_cast<std::int64_t>(ref));
        Bytes bytes = packetBytes(packets);
        // Stamped on arrival, so waiting in the queue does not shift the time.
        std::int64_t timestamp = clock();
        if (bytes.empty()) return;
        queue->post([weak, id = std::move(id), bytes = std::move(bytes), timestamp] {
            auto self = weak.lock();
            if (self && (*self)->onIn) (*self)->onIn(id, bytes, timestamp);
        });
    };
    if (!system_.open(notify, read)) return;
    connectAll();
}

void Midi::connectAll() {
    auto sources = system_.sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::int32_t uid = sources[i].uid;
        // Uids stay in this set, so a device that comes back is not connected again here;
        // subscribing it anew is left to the backend.
        if (connected_.count(uid)) continue;
        connected_.insert(uid);
        system_.connectSource(i, static_cast<std::intptr_t>(sourceKey(uid)));
    }
}

nlohmann::json Midi::list() {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& s : system_.sources())
        records.push_back({{"id", endpointId('i', sourceKey(s.uid))}, {"name", endpointName(s)}, {"type", "input"}});
    for (const auto& d : system_.destinations())
        records.push_back({{"id", endpointId('o', d.uid)}, {"name", endpointName(d)}, {"type", "output"}});
    return records;
}

void Midi::send(const std::string& endpointId, const Bytes& bytes) {
    if (endpointId.empty() || endpointId[0] != 'o') return;
    auto uid = parseMidiUid(endpointId.substr(1));
    if (!uid) return;
    // Nothing is split here: 256 bytes go out, 257 are dropped whole.
    if (bytes.empty() || bytes.size() > kMidiMaxPacket) return;
    // Listed anew, because the backend is addressed by position in its latest listing.
    auto destinations = system_.destinations();
    for (std::size_t i = 0; i < destinations.size(); ++i)
        if (destinations[i].uid == *uid) system_.send(i, bytes);
}

}  // namespace orvell
