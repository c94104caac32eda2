#include "platform/alsa/alsa_midi.h"

#include <poll.h>

#include "bridge/text_repair.h"
#include "services/midi_stream.h"


namespace orvell {

namespace {
constexpr std::size_t kCodecBuffer = 256;

void silent(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

AlsaCodec::AlsaCodec() {
    snd_midi_event_new(kCodecBuffer, &encoder_);
    snd_midi_event_new(kCodecBuffer, &decoder_);
    // Write every status byte out: the page gets the bytes as they were, not compressed.
    if (decoder_) snd_midi_event_no_status(decoder_, 1);
}

AlsaCodec::~AlsaCodec() {
    if (encoder_) snd_midi_event_free(encoder_);
    if (decoder_) snd_midi_event_free(decoder_);
}

void AlsaCodec::encode(const Bytes& bytes, const std::function<void(snd_seq_event_t&)>& each) {
    if (!encoder_) return;
    for (std::uint8_t b : bytes) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        if (snd_midi_event_encode_byte(encoder_, b, &ev) == 1) each(ev);
    }
}

Bytes AlsaCodec::decode(const snd_seq_event_t& event) {
    Bytes out;
    if (!decoder_) return out;
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        const auto* p = static_cast<const std::uint8_t*>(event.data.ext.ptr);
        if (p) out.assign(p, p + event.data.ext.len);
        return out;
    }
    unsigned char buffer[kCodecBuffer];
    long n = snd_midi_event_decode(decoder_, buffer, sizeof buffer, &event);
    if (n > 0) out.assign(buffer, buffer + n);
    return out;
}

std::vector<std::int32_t> alsaUids(const std::vector<AlsaPort>& ports) {
    std::vector<std::int32_t> uids;
    std::map<std::string, int> seen;
    for (const auto& p : ports) {
        std::string key = p.clientName + ":" + p.portName;
        int occurrence = seen[key]++;
        uids.push_back(stableMidiUid(occurrence == 0 ? key : key + "#" + std::to_string(occurrence)));
    }
    return uids;
}

AlsaMidiSystem::~AlsaMidiSystem() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (seq_) snd_seq_close(seq_);
}

bool AlsaMidiSystem::open(Notify notify, Read read) {
    // Machines without a sequencer are normal; ALSA must not print about them.
    snd_lib_error_set_handler(silent);
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        seq_ = nullptr;
        return false;
    }
    notify_ = std::move(notify);
    read_ = std::move(read);
    snd_seq_set_client_name(seq_, "Orvell");
    inPort_ = snd_seq_create_simple_port(seq_, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    outPort_ = snd_seq_create_simple_port(seq_, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // Announcements of new and gone clients and ports.
    snd_seq_connect_from(seq_, inPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    reader_ = std::thread([this] { readerLoop(); });
    return true;
}

std::vector<AlsaPort> AlsaMidiSystem::ports(unsigned capability) {
    std::vector<AlsaPort> list;
    if (!seq_) return list;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    int self = snd_seq_client_id(seq_);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
        int id = snd_seq_client_info_get_client(client);
        if (id == self || id == SND_SEQ_CLIENT_SYSTEM) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq_, port) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            if ((caps & capability) != capability || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            // Client and port names are bytes to the sequencer; the page gets them as text.
            list.push_back({id, snd_seq_port_info_get_port(port), repairUtf8(snd_seq_client_info_get_name(client)),
                            repairUtf8(snd_seq_port_info_get_name(port))});
        }
    }
    return list;
}

std::vector<MidiEndpoint> AlsaMidiSystem::endpoints(const std::vector<AlsaPort>& list) {
    auto uids = alsaUids(list);
    std::vector<MidiEndpoint> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        MidiEndpoint e;
        e.uid = uids[i];
        e.displayName = list[i].clientName + " " + list[i].portName;
        e.name = list[i].portName;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MidiEndpoint> AlsaMidiSystem::sources() {
    lastSources_ = ports(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    auto list = endpoints(lastSources_);
    lastSourceUids_.clear();
    for (const auto& e : list) lastSourceUids_.push_back(e.uid);
    // A source that came back under a new address: subscribe again and route its input to its old ref.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto known = connectedUids_.find(list[i].uid);
        std::pair<int, int> address{lastSources_[i].client, lastSources_[i].port};
        if (known == connectedUids_.end() || refByAddress_.count(address)) continue;
        refByAddress_[address] = known->second;
        snd_seq_connect_from(seq_, inPort_, address.first, address.second);
    }
    return list;
}

std::vector<MidiEndpoint> AlsaMidiSystem::destinations() {
    lastDestinations_ = ports(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    return endpoints(lastDestinations_);
}

void AlsaMidiSystem::connectSource(std::size_t index, std::intptr_t ref) {
    if (!seq_ || index >= lastSources_.size()) return;
    const AlsaPort& p = lastSources_[index];
    {
        std::lock_guard lock(mutex_);
        refByAddress_[{p.client, p.port}] = ref;
        connectedUids_[lastSourceUids_[index]] = ref;
    }
    snd_seq_connect_from(seq_, inPort_, p.client, p.port);
}

void AlsaMidiSystem::send(std::size_t index, const Bytes& bytes) {
    if (!seq_ || index >= lastDestinations_.size()) return;
    const AlsaPort& p = lastDestinations_[index];
    sendCodec_.encode(bytes, [&](snd_seq_event_t& ev) {
        snd_seq_ev_set_source(&ev, outPort_);
        snd_seq_ev_set_dest(&ev, p.client, p.port);
        snd_seq_ev_set_direct(&ev);
        snd_seq_event_output_direct(seq_, &ev);
    });
}

void AlsaMidiSystem::readerLoop() {
    AlsaCodec codec;
    int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
    while (!stopping_) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input(seq_, &ev) >= 0 && ev) {
            switch (ev->type) {
                case SND_SEQ_EVENT_CLIENT_START:
                case SND_SEQ_EVENT_CLIENT_EXIT:
                case SND_SEQ_EVENT_PORT_START:
                case SND_SEQ_EVENT_PORT_EXIT:
                case SND_SEQ_EVENT_PORT_CHANGE:
                    if (ev->type == SND_SEQ_EVENT_PORT_EXIT || ev->type == SND_SEQ_EVENT_CLIENT_EXIT) {
                        std::lock_guard lock(mutex_);
                        for (auto it = refByAddress_.begin(); it != refByAddress_.end();) {
                            bool gone = it->first.first == ev->data.addr.client &&
                                        (ev->type == SND_SEQ_EVENT_CLIENT_EXIT || it->first.second == ev->data.addr.port);
                            it = gone ? refByAddress_.erase(it) : std::next(it);
                        }
                    }
                    if (notify_) notify_();
                    break;
                default: {
                    std::intptr_t ref;
                    {
                        std::lock_guard lock(mutex_);
                        auto it = refByAddress_.find({ev->source.client, ev->source.port});
                        if (it == refByAddress_.end()) break;
                        ref = it->second;
                    }
                    Bytes bytes = codec.decode(*ev);
                    if (bytes.empty() || !read_) break;
                    // One event is one packet list: a long SysEx goes as packets of at most 256 bytes.
                    read_(ref, midiPacketList(bytes));
                }
            }
            if (snd_seq_event_input_pending(seq_, 0) <= 0) break;
        }
    }
}

}  // namespace orvell
