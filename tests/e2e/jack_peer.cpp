// A MIDI device on a JACK server for the end-to-end tests: client NAME with an output port "out" and an
// input port "in". Reads commands on standard input ("send HEX", "quit") and prints every event it
// receives as "in HEX" on standard output.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {
jack_port_t* outPort;
jack_port_t* inPort;
jack_ringbuffer_t* toSend;
jack_ringbuffer_t* received;

int process(jack_nframes_t frames, void*) {
    void* out = jack_port_get_buffer(outPort, frames);
    jack_midi_clear_buffer(out);
    for (;;) {
        unsigned short len;
        if (jack_ringbuffer_read_space(toSend) < sizeof len) break;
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
    outPort = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput | JackPortIsPhysical, 0);
    inPort = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput | JackPortIsPhysical, 0);
    toSend = jack_ringbuffer_create(1 << 20);
    received = jack_ringbuffer_create(1 << 20);
    jack_set_process_callback(client, process, nullptr);
    jack_activate(client);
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
        if (line.rfind("send ", 0) == 0) {
            std::string hex = line.substr(5);
            std::vector<char> data;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            unsigned short len = static_cast<unsigned short>(data.size());
            jack_ringbuffer_write(toSend, reinterpret_cast<const char*>(&len), sizeof len);
            jack_ringbuffer_write(toSend, data.data(), data.size());
            std::printf("sent\n");
            std::fflush(stdout);
        }
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
