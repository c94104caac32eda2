// A MIDI device on a JACK server for the end-to-end tests: client NAME with an output port "out" and an
// input port "in". Reads commands on standard input ("send HEX", "quit") and prints every event it
// receives as "in HEX" on standard output.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {
// Set by main before jack_activate, so the process callback finds them ready. Each ring has one
// writer and one reader, as JACK's lock-free ring requires: toSend runs from main to process,
// received from process to the printer thread. A record is an unsigned short length followed by
// that many bytes.
jack_port_t* outPort;
jack_port_t* inPort;
jack_ringbuffer_t* toSend;
jack_ringbuffer_t* received;

// Flood: numbered SysEx messages carrying the wall-clock time of sending, paced by the audio clock.
std::atomic<long> floodTotal{0}, floodSent{0};
std::atomic<long> xruns{0};   // periods the server ran late (its clients' MIDI of those periods may be lost)
std::atomic<double> floodRate{0};
std::atomic<jack_nframes_t> floodFrames{0};

long long nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Works out how many messages should have gone since the flood began and sends the difference, so
// fractions of a message carry over. At 48000 Hz, 1024 frames a period and 100 messages a second,
// 2 are due after one period (2.13) and 4 after two (4.27).
void flood(void* out, jack_nframes_t frames, jack_nframes_t rate) {
    long total = floodTotal.load();
    if (floodSent.load() >= total) return;
    jack_nframes_t elapsed = floodFrames.fetch_add(frames) + frames;
    long due = std::min(total, static_cast<long>(elapsed / static_cast<double>(rate) * floodRate.load()));
    for (long n = floodSent.load(); n < due; ++n) {
        jack_midi_data_t* m = jack_midi_event_reserve(out, 0, 14);
        // A full port buffer ends this period's share; floodSent still points at the unsent
        // message, so the next period catches up.
        if (!m) break;
        long long t = nowMicros();
        m[0] = 0xF0;
        // SysEx data bytes must keep the top bit clear, so numbers travel in groups of 7 bits,
        // lowest first: 300 becomes 2C 02 00. Three groups wrap at 2097152; the nine for the time
        // hold 63 bits.
        for (int i = 0; i < 3; ++i) m[1 + i] = static_cast<jack_midi_data_t>((n >> (7 * i)) & 0x7F);
        for (int i = 0; i < 9; ++i) m[4 + i] = static_cast<jack_midi_data_t>((t >> (7 * i)) & 0x7F);
        m[13] = 0xF7;
        floodSent = n + 1;
    }
}

jack_nframes_t sampleRate = 48000;

int process(jack_nframes_t frames, void*) {
    void* out = jack_port_get_buffer(outPort, frames);
    // The output buffer must be cleared in every period before events are reserved in it.
    jack_midi_clear_buffer(out);
    flood(out, frames, sampleRate);
    for (;;) {
        unsigned short len;
        if (jack_ringbuffer_read_space(toSend) < sizeof len) break;
        // Only peeked, because main writes length and bytes separately: a record that is not
        // complete yet, or finds no room in the port buffer, stays queued for the next period.
        jack_ringbuffer_peek(toSend, reinterpret_cast<char*>(&len), sizeof len);
        if (jack_ringbuffer_read_space(toSend) < sizeof len + len) break;
        jack_midi_data_t* target = jack_midi_event_reserve(out, 0, len);
        if (!target) break;
        jack_ringbuffer_read_advance(toSend, sizeof len);
        jack_ringbuffer_read(toSend, reinterpret_cast<char*>(target), len);
    }
    void* in = jack_port_get_buffer(inPort, frames);
    for (jack_nframes_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) != 0) continue;
        unsigned short len = static_cast<unsigned short>(e.size);
        // The callback must not wait for the printer, so without room for a whole record the rest
        // of this period's events are dropped. A partial record would break the framing for the
        // reader.
        if (jack_ringbuffer_write_space(received) < sizeof len + len) break;
        jack_ringbuffer_write(received, reinterpret_cast<const char*>(&len), sizeof len);
        jack_ringbuffer_write(received, reinterpret_cast<const char*>(e.buffer), len);
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "peer";
    jack_client_t* client = jack_client_open(name, JackNoStartServer, nullptr);
    if (!client) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    // The physical flag makes the ports look like a hardware device to programs that search for
    // such ports.
    outPort = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput | JackPortIsPhysical, 0);
    inPort = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput | JackPortIsPhysical, 0);
    toSend = jack_ringbuffer_create(1 << 20);
    received = jack_ringbuffer_create(1 << 20);
    sampleRate = jack_get_sample_rate(client);
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, [](void*) noexcept -> int { ++xruns; return 0; }, nullptr);
    jack_activate(client);
    // Printing may block, so it happens here and not in the process callback. The loop drains
    // complete records without pausing and sleeps a millisecond only when none is there.
    std::thread printer([] {
        std::vector<char> bytes;
        for (;;) {
            unsigned short len;
            if (jack_ringbuffer_read_space(received) >= sizeof len) {
                jack_ringbuffer_peek(received, reinterpret_cast<char*>(&len), sizeof len);
                if (jack_ringbuffer_read_space(received) >= sizeof len + len) {
                    jack_ringbuffer_read_advance(received, sizeof len);
                    bytes.resize(len);
                    jack_ringbuffer_read(received, bytes.data(), len);
                    std::string hex;
                    for (char c : bytes) {
                        char b[3];
                        // Without the cast a byte such as 0x90 could be sign-extended and print as
                        // ffffff90.
                        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
                        hex += b;
                    }
                    std::printf("in %s\n", hex.c_str());
                    std::fflush(stdout);
                    continue;
                }
            }
            usleep(1000);
        }
    });
    printer.detach();
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.rfind("flood ", 0) == 0) {
            long total = 0;
            double rate = 0;
            std::sscanf(line.c_str() + 6, "%ld %lf", &total, &rate);
            floodSent = 0;
            floodFrames = 0;
            floodRate = rate;
            // Stored last: while the total is still its initial 0, flood() returns early, so the
            // first flood starts with its counters and rate in place.
            floodTotal = total;
            std::printf("sent\n");
            std::fflush(stdout);
            continue;
        }
        if (line == "xruns") {
            std::printf("xruns %ld\n", xruns.load());
            std::fflush(stdout);
            continue;
        }
        if (line.rfind("send ", 0) == 0) {
            std::string hex = line.substr(5);
            std::vector<char> data;
            // Two digits make one byte; a single digit left at the end is ignored, so "90407"
            // gives 90 40.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            unsigned short len = static_cast<unsigned short>(data.size());
            jack_ringbuffer_write(toSend, reinterpret_cast<const char*>(&len), sizeof len);
            jack_ringbuffer_write(toSend, data.data(), data.size());
            // Says that the message is queued; the process callback puts it on the port in a later
            // step.
            std::printf("sent\n");
            std::fflush(stdout);
        }
    }
    // The detached printer goes on polling its ring during this shutdown, so the ring must stay
    // allocated until the process ends.
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
