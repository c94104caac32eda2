#include "platform/jack/jack_midi.h"

#include <jack/midiport.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bridge/text_repair.h"
#include "platform/jack/jack_thread.h"
#include "services/midi_stream.h"

namespace orvell {

namespace {
constexpr std::size_t kRingBytes = 1 << 20;
constexpr const char* kClientName = "Orvell";

// Record layout in the incoming ring: ref (intptr), length (uint16), bytes.
// In the outgoing ring: slot (uint16), length (uint16), bytes.
struct InHeader {
    std::intptr_t ref;
    std::uint16_t length;
};
struct OutHeader {
    std::uint16_t slot;
    std::uint16_t length;
};
}  // namespace

JackMidiSystem::~JackMidiSystem() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (client_) {
        if (!gone_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (incoming_) jack_ringbuffer_free(incoming_);
    if (outgoing_) jack_ringbuffer_free(outgoing_);
    if (wake_ >= 0) ::close(wake_);
}

bool JackMidiSystem::open(Notify notify, Read read) {
    // No server is a normal case ("no MIDI here"), not something to print.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    std::lock_guard<std::mutex> lock(clientMutex_);
    // The two named ports of the client; sources and destinations get their own beside them.
    in_[0].ref = 0;
    inCount_ = 1;
    outCount_ = 1;
    if (!incoming_) incoming_ = jack_ringbuffer_create(kRingBytes);
    if (!outgoing_) outgoing_ = jack_ringbuffer_create(kRingBytes);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Set before the client runs: its callbacks read them on JACK's threads.
    notify_ = std::move(notify);
    read_ = std::move(read);
    bool attached = attach();
    if (!attached && absent_ == Absent::Fail) return false;
    reader_ = std::thread([this] { readerLoop(); });
    watcher_ = std::thread([this, attached] { watchLoop(attached); });
    return true;
}

bool JackMidiSystem::attach() {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client) return false;
    // The same ports as on the server before, under the same names.
    auto add = [&](const std::string& name, unsigned long flags) {
        return jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    };
    std::size_t ins = inCount_.load(), outs = outCount_.load();
    for (std::size_t s = 0; s < ins; ++s)
        in_[s].port.store(add(s == 0 ? std::string("in") : "in." + std::to_string(static_cast<long long>(in_[s].ref)),
                              JackPortIsInput),
                          std::memory_order_release);
    for (std::size_t s = 0; s < outs; ++s)
        out_[s].port.store(add(s == 0 ? std::string("out") : "out." + std::to_string(stableMidiUid(out_[s].destination)),
                               JackPortIsOutput),
                           std::memory_order_release);
    jack_set_process_callback(client, &JackMidiSystem::process, this);
    jack_set_port_registration_callback(client, &JackMidiSystem::portRegistered, this);
    jack_set_client_registration_callback(client, &JackMidiSystem::clientRegistered, this);
    jack_on_info_shutdown(client, &JackMidiSystem::serverGone, this);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        for (auto& slot : in_) slot.port.store(nullptr);
        for (auto& slot : out_) slot.port.store(nullptr);
        return false;
    }
    client_ = client;
    gone_ = false;
    return true;
}

void JackMidiSystem::serverGone(jack_status_t, const char*, void* data) {
    // JACK's thread: the client may not be closed here; the watcher does it.
    onJackThread([self = static_cast<JackMidiSystem*>(data)] {
        self->gone_ = true;
        {
            std::lock_guard<std::mutex> lock(self->watchMutex_);
        }
        self->watchWake_.notify_all();
    });
}

void JackMidiSystem::tell() {
    try {
        if (notify_) notify_();
    } catch (...) {
    }
}

void JackMidiSystem::watchLoop(bool attached) {
    for (bool first = !attached; !stopping_; first = false) {
        if (!first) {
            {
                std::unique_lock<std::mutex> lock(watchMutex_);
                watchWake_.wait(lock, [&] { return stopping_.load() || gone_.load(); });
            }
            if (stopping_) return;
            {
                std::lock_guard<std::mutex> lock(clientMutex_);
                if (client_) jack_client_close(client_);
                client_ = nullptr;
                for (auto& slot : in_) slot.port.store(nullptr);
                for (auto& slot : out_) slot.port.store(nullptr);
            }
            std::fprintf(stderr, "orvell: the JACK server ended; MIDI waits for a server of the same name\n");
            std::fflush(stderr);
            tell();  // the endpoints are gone: the page's lists empty out
        }
        // A (new) server of that name: looked for once a second.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(clientMutex_);
                if (attach()) break;
            }
            std::unique_lock<std::mutex> lock(watchMutex_);
            if (watchWake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_.load(); })) return;
        }
        std::fprintf(stderr, first ? "orvell: MIDI is on the JACK server that started\n"
                                   : "orvell: MIDI is on the JACK server again\n");
        std::fflush(stderr);
        // The service lists again; the sources it listened to are connected again as they come back.
        tell();
    }
}

int JackMidiSystem::process(jack_nframes_t frames, void* data) {
    int result = 0;
    onJackThread([&] { result = static_cast<JackMidiSystem*>(data)->processPeriod(frames); });
    return result;
}

// Real-time thread: no locks, no allocation.
int JackMidiSystem::processPeriod(jack_nframes_t frames) noexcept {
    auto* self = this;
    bool any = false;
    std::size_t inCount = self->inCount_.load(std::memory_order_acquire);
    for (std::size_t s = 1; s < inCount; ++s) {
        jack_port_t* port = self->in_[s].port.load(std::memory_order_acquire);
        if (!port) continue;
        void* buffer = jack_port_get_buffer(port, frames);
        jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) != 0 || event.size == 0) continue;
            std::size_t size = std::min<std::size_t>(event.size, 0xFFFF);
            if (jack_ringbuffer_write_space(self->incoming_) < sizeof(InHeader) + size) break;
            InHeader h{self->in_[s].ref, static_cast<std::uint16_t>(size)};
            jack_ringbuffer_write(self->incoming_, reinterpret_cast<const char*>(&h), sizeof h);
            jack_ringbuffer_write(self->incoming_, reinterpret_cast<const char*>(event.buffer), size);
            any = true;
        }
    }
    std::size_t outCount = self->outCount_.load(std::memory_order_acquire);
    for (std::size_t s = 0; s < outCount; ++s) {
        if (jack_port_t* port = self->out_[s].port.load(std::memory_order_acquire))
            jack_midi_clear_buffer(jack_port_get_buffer(port, frames));
    }
    for (;;) {
        OutHeader h;
        if (jack_ringbuffer_read_space(self->outgoing_) < sizeof h) break;
        jack_ringbuffer_peek(self->outgoing_, reinterpret_cast<char*>(&h), sizeof h);
        if (jack_ringbuffer_read_space(self->outgoing_) < sizeof h + h.length) break;
        jack_port_t* port = h.slot < outCount ? self->out_[h.slot].port.load(std::memory_order_acquire) : nullptr;
        void* buffer = port ? jack_port_get_buffer(port, frames) : nullptr;
        jack_midi_data_t* target = buffer ? jack_midi_event_reserve(buffer, 0, h.length) : nullptr;
        if (buffer && !target) {
            // This period's buffer is full: the rest goes next period. A message that does not fit even an
            // empty buffer never will; it is dropped so it cannot hold up everything behind it.
            if (jack_midi_get_event_count(buffer) > 0) break;
        }
        jack_ringbuffer_read_advance(self->outgoing_, sizeof h);
        if (target) {
            jack_ringbuffer_read(self->outgoing_, reinterpret_cast<char*>(target), h.length);
        } else {
            jack_ringbuffer_read_advance(self->outgoing_, h.length);
        }
    }
    if (any) {
        std::uint64_t one = 1;
        (void)!::write(self->wake_, &one, sizeof one);
    }
    return 0;
}

void JackMidiSystem::readerLoop() {
    Bytes bytes;
    while (!stopping_) {
        std::uint64_t count;
        if (::read(wake_, &count, sizeof count) < 0) continue;
        for (;;) {
            // The process callback writes a header and then its bytes: take a record only when it is whole.
            InHeader h;
            if (jack_ringbuffer_read_space(incoming_) < sizeof h) break;
            jack_ringbuffer_peek(incoming_, reinterpret_cast<char*>(&h), sizeof h);
            if (jack_ringbuffer_read_space(incoming_) < sizeof h + h.length) break;
            jack_ringbuffer_read_advance(incoming_, sizeof h);
            bytes.resize(h.length);
            jack_ringbuffer_read(incoming_, reinterpret_cast<char*>(bytes.data()), h.length);
            // One event is one packet list: a long SysEx goes as packets of at most 256 bytes, all of them.
            if (read_) read_(h.ref, midiPacketList(bytes));
        }
    }
}

void JackMidiSystem::portRegistered(jack_port_id_t, int, void* data) {
    onJackThread([self = static_cast<JackMidiSystem*>(data)] {
        if (self->notify_) self->notify_();
    });
}

void JackMidiSystem::clientRegistered(const char*, int, void* data) {
    onJackThread([self = static_cast<JackMidiSystem*>(data)] {
        if (self->notify_) self->notify_();
    });
}

std::vector<MidiEndpoint> JackMidiSystem::endpoints(unsigned long flags, std::vector<std::string>& names) {
    names.clear();
    std::vector<MidiEndpoint> list;
    if (!client_ || gone_) return list;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    std::string own = std::string(jack_get_client_name(client_)) + ":";
    std::vector<char> first(static_cast<std::size_t>(jack_port_name_size())), second(first.size());
    for (const char** p = ports; p && *p; ++p) {
        std::string full = *p;
        if (full.rfind(own, 0) == 0) continue;
        MidiEndpoint e;
        e.uid = stableMidiUid(full);
        jack_port_t* port = jack_port_by_name(client_, *p);
        char* aliases[2] = {first.data(), second.data()};
        // Names are bytes to JACK; the page gets them as text (the real name is kept for connecting).
        if (port && jack_port_get_aliases(port, aliases) > 0) e.displayName = repairUtf8(aliases[0]);
        e.name = repairUtf8(full);
        list.push_back(std::move(e));
        names.push_back(full);
    }
    if (ports) jack_free(ports);
    return list;
}

void JackMidiSystem::reconnect() {
    // A device that went away and came back under the same name is connected again here: the service
    // connects each source only once.
    std::size_t count = inCount_.load();
    for (std::size_t s = 1; s < count; ++s) {
        jack_port_t* port = in_[s].port.load();
        if (!port || in_[s].source.empty()) continue;
        if (!jack_port_by_name(client_, in_[s].source.c_str())) continue;
        if (!jack_port_connected_to(port, in_[s].source.c_str()))
            jack_connect(client_, in_[s].source.c_str(), jack_port_name(port));
    }
}

std::vector<MidiEndpoint> JackMidiSystem::sources() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    auto list = endpoints(JackPortIsOutput, sourceNames_);
    if (client_ && !gone_) reconnect();
    return list;
}

std::vector<MidiEndpoint> JackMidiSystem::destinations() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return endpoints(JackPortIsInput, destinationNames_);
}

void JackMidiSystem::connectSource(std::size_t index, std::intptr_t ref) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (!client_ || gone_ || index >= sourceNames_.size()) return;
    std::size_t slot = inCount_.load();
    if (slot >= kSlots) return;
    std::string name = "in." + std::to_string(static_cast<long long>(ref));
    jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port) return;
    in_[slot].ref = ref;
    in_[slot].source = sourceNames_[index];
    in_[slot].port.store(port, std::memory_order_release);
    inCount_.store(slot + 1, std::memory_order_release);
    jack_connect(client_, sourceNames_[index].c_str(), jack_port_name(port));
}

void JackMidiSystem::send(std::size_t index, const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (!client_ || gone_ || index >= destinationNames_.size() || bytes.empty()) return;
    const std::string& destination = destinationNames_[index];
    std::size_t slot;
    auto it = outByDestination_.find(destination);
    if (it != outByDestination_.end()) {
        slot = it->second;
    } else {
        slot = outCount_.load();
        if (slot >= kSlots) return;
        std::string name = "out." + std::to_string(stableMidiUid(destination));
        jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port) return;
        out_[slot].destination = destination;
        out_[slot].port.store(port, std::memory_order_release);
        outCount_.store(slot + 1, std::memory_order_release);
        outByDestination_[destination] = slot;
    }
    jack_port_t* port = out_[slot].port.load();
    if (!port) return;
    if (!jack_port_connected_to(port, destination.c_str())) jack_connect(client_, jack_port_name(port), destination.c_str());
    // JACK clients read one event as one message: each complete message becomes its own event, in order,
    // all at the start of the next period.
    splitters_[slot].push(bytes, [&](const Bytes& message) {
        OutHeader h{static_cast<std::uint16_t>(slot), static_cast<std::uint16_t>(message.size())};
        if (jack_ringbuffer_write_space(outgoing_) < sizeof h + message.size()) return;
        jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(&h), sizeof h);
        jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(message.data()), message.size());
    });
}

}  // namespace orvell
