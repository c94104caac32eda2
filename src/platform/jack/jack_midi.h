#pragma once
// MIDI on a running JACK server (never started by us). The client "Orvell" has the ports "in" and "out",
// and one more input port per source and output port per destination it talks to: JACK merges whatever is
// connected to one port, and the page must know which source a message came from and reach exactly the
// destination it names. Bytes move between the process callback and the rest through lock-free ring
// buffers; sends go out in the next period.
//
// When the server ends (a JACK restart), the client waits for a server of the same name, trying once a
// second, and registers the same ports on it again: the endpoints keep their ids, the sources they listened
// to are connected again when they are back, and the service is told of both changes as for a replug. The
// end is JACK's shutdown callback, or else the client's periods stopping (jack_liveness.h): a client whose
// server ended unheard is replaced all the same.
//
// Only the watcher thread talks to the server (opening, closing, registering and connecting ports, each of
// which can wait seconds on a server going or coming, and closing a client once never returned): the main
// thread's calls read the client's own copy of the graph, hand the rest to the watcher and never wait on it.
// A message for a destination not yet connected waits, in order, until the watcher has connected it.
//
// Made to wait for a server, it also opens when none runs yet: MIDI is empty until a server of that name
// starts (looked for once a second), and then goes on as on a server found at once. The program's last
// choice is made so: a JACK server started after the program is picked up.
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/midi.h"
#include "services/midi_stream.h"

namespace orvell {

class JackMidiSystem final : public MidiSystem {
public:
    enum class Absent { Fail, Wait };
    explicit JackMidiSystem(Absent absent = Absent::Fail) : absent_(absent) {}
    ~JackMidiSystem() override;
    JackMidiSystem(const JackMidiSystem&) = delete;
    JackMidiSystem& operator=(const JackMidiSystem&) = delete;

    bool open(Notify notify, Read read) override;
    std::vector<MidiEndpoint> sources() override;
    std::vector<MidiEndpoint> destinations() override;
    void connectSource(std::size_t index, std::intptr_t ref) override;
    void send(std::size_t index, const Bytes& bytes) override;

private:
    static constexpr std::size_t kSlots = 128;
    struct InSlot {
        std::atomic<jack_port_t*> port{nullptr};
        std::intptr_t ref = 0;
        std::string source;  // the source port's full name
    };
    struct OutSlot {
        std::atomic<jack_port_t*> port{nullptr};
        std::string destination;
    };
    // What JACK's shutdown callback of one client is given: a late word from a client already replaced
    // says nothing of the one in its place.
    struct Hook {
        JackMidiSystem* self;
        std::uint64_t generation;
    };

    // JACK's threads, through onJackThread (jack_thread.h: why these are not noexcept).
    static int process(jack_nframes_t frames, void* self);
    static void portRegistered(jack_port_id_t, int, void* self);
    static void clientRegistered(const char*, int, void* self);
    static void serverGone(jack_status_t, const char*, void* self);
    int processPeriod(jack_nframes_t frames) noexcept;
    // Opens a client and registers every port it had, without the client lock (the main thread's calls go
    // on meanwhile); null when no server answers. The watcher's, and open()'s once at the start, before
    // any page runs, so that a page's first list has the devices of a server already running.
    jack_client_t* openClient();
    // The watcher's: registers the ports of new slots, connects what is not connected and passes on the
    // messages that waited for it. False when a call to the server failed.
    bool serve(jack_client_t* client);
    // `attached`: the client is on a server now (else it looks for one first).
    void watchLoop(bool attached);
    void wakeWatcher();
    void tell();
    void readerLoop();
    std::vector<MidiEndpoint> endpoints(unsigned long flags, std::vector<std::string>& names);
    void writeOut(std::size_t slot, const Bytes& message);  // outMutex_ held

    // Taken by the main thread's calls, which stay in this process, and by the watcher only to put a
    // client in or take it out; never across a call to the server, never in JACK's callbacks.
    Absent absent_;
    std::mutex clientMutex_;
    jack_client_t* client_ = nullptr;
    std::atomic<bool> gone_{false};  // the server ended; client_ is dead until the watcher replaces it
    std::atomic<std::uint64_t> generation_{0};  // of client_
    std::vector<std::unique_ptr<Hook>> hooks_;  // one per client opened (watcher; kept to the end)
    std::atomic<std::uint64_t> periods_{0};     // process callbacks run, by every client
    std::atomic<pid_t> notifyTid_{0};           // the current client's notification thread, once it called
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool work_ = false;  // (watchMutex_) the main thread left work for the watcher
    std::thread watcher_;
    Notify notify_;
    Read read_;
    std::array<InSlot, kSlots> in_;
    std::array<OutSlot, kSlots> out_;
    std::atomic<std::size_t> inCount_{0}, outCount_{0};
    std::map<std::string, std::size_t> outByDestination_, inBySource_;
    std::map<std::size_t, MidiMessageSplitter> splitters_;  // per output slot (main thread)
    std::vector<std::string> sourceNames_, destinationNames_;  // as last listed (main thread)
    jack_ringbuffer_t* incoming_ = nullptr;
    jack_ringbuffer_t* outgoing_ = nullptr;
    // Written by the main thread and the watcher; messages for slots not yet connected wait in pending_.
    std::mutex outMutex_;
    std::vector<std::pair<std::size_t, Bytes>> pending_;
    std::size_t pendingBytes_ = 0;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace orvell
