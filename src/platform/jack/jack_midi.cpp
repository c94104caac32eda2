#include "platform/jack/jack_midi.h"

#include <jack/midiport.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bridge/text_repair.h"
#include "platform/jack/jack_liveness.h"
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

bool threadRuns(pid_t tid) {
    if (tid <= 0) return false;
    std::string task = "/proc/self/task/" + std::to_string(static_cast<long long>(tid));
    return ::access(task.c_str(), F_OK) == 0;
}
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
    jack_client_t* client = openClient();
    if (!client && absent_ == Absent::Fail) return false;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
        gone_ = false;
    }
    reader_ = std::thread([this] { readerLoop(); });
    watcher_ = std::thread([this, attached = client != nullptr] { watchLoop(attached); });
    return true;
}

jack_client_t* JackMidiSystem::openClient() {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client) return nullptr;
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
    std::uint64_t generation = generation_.load() + 1;
    hooks_.push_back(std::make_unique<Hook>(Hook{this, generation}));
    jack_set_process_callback(client, &JackMidiSystem::process, this);
    jack_set_port_registration_callback(client, &JackMidiSystem::portRegistered, this);
    jack_set_client_registration_callback(client, &JackMidiSystem::clientRegistered, this);
    jack_on_info_shutdown(client, &JackMidiSystem::serverGone, hooks_.back().get());
    generation_ = generation;
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        for (auto& slot : in_) slot.port.store(nullptr);
        for (auto& slot : out_) slot.port.store(nullptr);
        return nullptr;
    }
    return client;
}

void JackMidiSystem::serverGone(jack_status_t, const char*, void* data) {
    // JACK's thread: the client may not be closed here; the watcher does it.
    onJackThread([hook = static_cast<Hook*>(data)] {
        JackMidiSystem* self = hook->self;
        if (hook->generation != self->generation_.load()) return;
        self->gone_ = true;
        {
            std::lock_guard<std::mutex> lock(self->watchMutex_);
        }
        self->watchWake_.notify_all();
    });
}

void JackMidiSystem::wakeWatcher() {
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        work_ = true;
    }
    watchWake_.notify_all();
}

void JackMidiSystem::tell() {
    try {
        if (notify_) notify_();
    } catch (...) {
    }
}

void JackMidiSystem::watchLoop(bool attached) {
    using Clock = std::chrono::steady_clock;
    jack_client_t* client = attached ? client_ : nullptr;  // the watcher's own copy: it alone replaces it
    JackLiveness liveness;
    bool first = !attached;
    auto lastLook = Clock::now();
    if (client) serve(client);
    while (!stopping_) {
        if (!client) {
            // A (new) server of that name: looked for once a second.
            client = openClient();
            if (!client) {
                std::unique_lock<std::mutex> lock(watchMutex_);
                if (watchWake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_.load(); })) return;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(clientMutex_);
                client_ = client;
                gone_ = false;
            }
            liveness.reset();
            lastLook = Clock::now();
            std::fprintf(stderr, first ? "orvell: MIDI is on the JACK server that started\n"
                                       : "orvell: MIDI is on the JACK server again\n");
            std::fflush(stderr);
            first = false;
            // The sources it listened to are connected again as they come back; the service lists again.
            serve(client);
            tell();
            continue;
        }
        bool work = false;
        {
            std::unique_lock<std::mutex> lock(watchMutex_);
            watchWake_.wait_until(lock, lastLook + std::chrono::seconds(1),
                                  [&] { return stopping_.load() || gone_.load() || work_; });
            work = work_;
            work_ = false;
        }
        if (stopping_) return;
        if (work && !gone_ && !serve(client)) liveness.callFailed();
        const char* why = nullptr;
        if (gone_) {
            why = "orvell: the JACK server ended; MIDI waits for a server of the same name\n";
        } else if (Clock::now() >= lastLook + std::chrono::seconds(1)) {
            lastLook = Clock::now();
            if (liveness.look(periods_.load()))
                why = "orvell: the JACK server ended (it no longer runs the client); MIDI waits for a server "
                      "of the same name\n";
        }
        if (!why) continue;
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            client_ = nullptr;
            gone_ = true;
            generation_ = generation_.load() + 1;  // a late word from this client is ignored
            for (auto& slot : in_) slot.port.store(nullptr);
            for (auto& slot : out_) slot.port.store(nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(outMutex_);
            pending_.clear();  // sent while the server was away
            pendingBytes_ = 0;
        }
        std::fputs(why, stderr);
        std::fflush(stderr);
        tell();  // the endpoints are gone: the page's lists empty out
        // Closing ends the client's notification thread with asynchronous cancellation, wherever it stands.
        // Cancelled while it answers the server (a client that left), it keeps libjack's lock of the
        // process's synchro table for good, and every later open and close waits on it forever. With its
        // server gone that thread ends by itself once it has read the last of it: it is given up to 5 s.
        for (auto until = Clock::now() + std::chrono::seconds(5);
             threadRuns(notifyTid_.load()) && Clock::now() < until && !stopping_;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        jack_client_close(client);
        client = nullptr;
        notifyTid_ = 0;
    }
}

bool JackMidiSystem::serve(jack_client_t* client) {
    bool ok = true, listen = false;
    auto failed = [](int result) { return result != 0 && result != EEXIST; };
    std::size_t ins = inCount_.load(std::memory_order_acquire);
    for (std::size_t s = 1; s < ins; ++s) {
        jack_port_t* port = in_[s].port.load(std::memory_order_acquire);
        if (!port) {
            std::string name = "in." + std::to_string(static_cast<long long>(in_[s].ref));
            port = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            if (!port) {
                ok = false;
                continue;
            }
            in_[s].port.store(port, std::memory_order_release);
        }
        // A device that went away and came back under the same name is connected again here: the service
        // connects each source only once.
        const std::string& source = in_[s].source;
        if (source.empty() || !jack_port_by_name(client, source.c_str())) continue;
        if (jack_port_connected_to(port, source.c_str())) continue;
        if (failed(jack_connect(client, source.c_str(), jack_port_name(port))))
            ok = false;
        else
            listen = true;
    }
    std::size_t outs = outCount_.load(std::memory_order_acquire);
    for (std::size_t s = 1; s < outs; ++s) {
        jack_port_t* port = out_[s].port.load(std::memory_order_acquire);
        const std::string& destination = out_[s].destination;
        if (!port) {
            std::string name = "out." + std::to_string(stableMidiUid(destination));
            port = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
            if (!port) {
                ok = false;
                continue;
            }
            out_[s].port.store(port, std::memory_order_release);
        }
        if (!jack_port_by_name(client, destination.c_str())) continue;
        if (!jack_port_connected_to(port, destination.c_str()) &&
            failed(jack_connect(client, jack_port_name(port), destination.c_str())))
            ok = false;
    }
    // What waited for its destination goes out now, in order (to a port still unconnected, to nobody).
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        for (const auto& [slot, message] : pending_) writeOut(slot, message);
        pending_.clear();
        pendingBytes_ = 0;
    }
    if (listen) tell();  // a source is listed once it is listened to
    return ok;
}

void JackMidiSystem::writeOut(std::size_t slot, const Bytes& message) {
    OutHeader h{static_cast<std::uint16_t>(slot), static_cast<std::uint16_t>(message.size())};
    if (jack_ringbuffer_write_space(outgoing_) < sizeof h + message.size()) return;
    jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(&h), sizeof h);
    jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(message.data()), message.size());
}

int JackMidiSystem::process(jack_nframes_t frames, void* data) {
    int result = 0;
    onJackThread([&] { result = static_cast<JackMidiSystem*>(data)->processPeriod(frames); });
    return result;
}

// Real-time thread: no locks, no allocation.
int JackMidiSystem::processPeriod(jack_nframes_t frames) noexcept {
    auto* self = this;
    periods_.fetch_add(1, std::memory_order_relaxed);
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
        self->notifyTid_.store(::gettid(), std::memory_order_relaxed);  // JACK's notification thread
        if (self->notify_) self->notify_();
    });
}

void JackMidiSystem::clientRegistered(const char*, int, void* data) {
    onJackThread([self = static_cast<JackMidiSystem*>(data)] {
        self->notifyTid_.store(::gettid(), std::memory_order_relaxed);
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
        // A source the service listens to is listed only while it is connected to its port: its
        // messages reach the page from then on.
        if (flags == JackPortIsOutput) {
            auto slot = inBySource_.find(full);
            jack_port_t* mine = slot == inBySource_.end() ? nullptr : in_[slot->second].port.load();
            if (slot != inBySource_.end() && (!mine || !jack_port_connected_to(mine, *p))) continue;
        }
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

std::vector<MidiEndpoint> JackMidiSystem::sources() {
    std::vector<MidiEndpoint> list;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        list = endpoints(JackPortIsOutput, sourceNames_);
        if (!client_ || gone_) return list;
    }
    // A source that came back is connected again by the watcher.
    wakeWatcher();
    return list;
}

std::vector<MidiEndpoint> JackMidiSystem::destinations() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return endpoints(JackPortIsInput, destinationNames_);
}

void JackMidiSystem::connectSource(std::size_t index, std::intptr_t ref) {
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        if (!client_ || gone_ || index >= sourceNames_.size()) return;
        std::size_t slot = inCount_.load();
        if (slot >= kSlots) return;
        // The watcher registers its port and connects it (the process callback skips it until then).
        in_[slot].ref = ref;
        in_[slot].source = sourceNames_[index];
        inCount_.store(slot + 1, std::memory_order_release);
        inBySource_[sourceNames_[index]] = slot;
    }
    wakeWatcher();
}

void JackMidiSystem::send(std::size_t index, const Bytes& bytes) {
    bool ready = false;
    {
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
            out_[slot].destination = destination;
            outCount_.store(slot + 1, std::memory_order_release);
            outByDestination_[destination] = slot;
        }
        jack_port_t* port = out_[slot].port.load();
        ready = port && jack_port_connected_to(port, destination.c_str());
        // JACK clients read one event as one message: each complete message becomes its own event, in
        // order, all at the start of the next period. Until the watcher has registered and connected the
        // slot's port, the messages wait for it (and whatever is sent after them, to keep the order).
        std::lock_guard<std::mutex> out(outMutex_);
        splitters_[slot].push(bytes, [&](const Bytes& message) {
            if (ready && pending_.empty()) {
                writeOut(slot, message);
            } else if (pendingBytes_ + message.size() <= kRingBytes) {
                pending_.emplace_back(slot, message);
                pendingBytes_ += message.size();
            }
        });
        ready = ready && pending_.empty();
    }
    if (!ready) wakeWatcher();
}

}  // namespace orvell
