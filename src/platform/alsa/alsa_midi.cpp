/*
 * Carries MIDI between SeqMidi and the ALSA sequencer. Outgoing bytes are encoded into events and
 * written straight to the kernel; incoming events are translated on a reader thread and handed to
 * SeqMidi. The sequencer handle has to be opened first: without it, calls give empty lists, false
 * or -ENODEV. Sending and reading have a codec each, so parser state is not shared between the two
 * directions.
 */
#include "platform/alsa/alsa_midi.h"

#include <poll.h>

#include <cerrno>

#include "bridge/text_repair.h"

namespace orvell {

namespace {
// Also the largest piece of an outgoing SysEx: the encoder hands out an event whenever its buffer
// fills, so 600 bytes leave as 256, 256 and 88.
constexpr std::size_t kCodecBuffer = 256;
// One long SysEx must fit: the kernel's client input pool (events) and alsa-lib's read buffer (bytes).
constexpr std::size_t kInputPool = 2000;
constexpr std::size_t kInputBuffer = 256 * 1024;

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

void AlsaCodec::reset() {
    // Drops a half-read message and the running status, so the next byte is parsed as the start of
    // a stream.
    if (encoder_) snd_midi_event_reset_encode(encoder_);
}

void AlsaCodec::encode(const Bytes& bytes, const std::function<void(snd_seq_event_t&)>& each) {
    if (!encoder_) return;
    for (std::uint8_t b : bytes) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        // 1 means this byte completed an event, 0 that more are needed, negative an error. The
        // bytes 90 3C 40 give one note-on, at the third byte; a message cut short gives none.
        if (snd_midi_event_encode_byte(encoder_, b, &ev) == 1) each(ev);
    }
}

Bytes AlsaCodec::decode(const snd_seq_event_t& event) {
    Bytes out;
    if (!decoder_) return out;
    // SysEx data lies outside the event, behind ext.ptr, and is copied directly, so a piece longer
    // than kCodecBuffer still comes through whole.
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        const auto* p = static_cast<const std::uint8_t*>(event.data.ext.ptr);
        if (p) out.assign(p, p + event.data.ext.len);
        return out;
    }
    unsigned char buffer[kCodecBuffer];
    // Negative for an event that has no MIDI form; the caller then gets empty Bytes.
    long n = snd_midi_event_decode(decoder_, buffer, sizeof buffer, &event);
    if (n > 0) out.assign(buffer, buffer + n);
    return out;
}

std::vector<std::int32_t> alsaUids(const std::vector<AlsaPort>& ports) {
    std::vector<SeqPortInfo> infos;
    for (const auto& p : ports) infos.push_back({{p.client, p.port}, p.clientName, p.portName});
    return seqUids(infos);
}

// Types not listed count as Data, even those without MIDI bytes. The subscription notices are
// named so that they don't fall into that default.
SeqEvent::Kind alsaEventKind(int type) {
    switch (type) {
        case SND_SEQ_EVENT_CLIENT_START: return SeqEvent::ClientStart;
        case SND_SEQ_EVENT_CLIENT_EXIT: return SeqEvent::ClientExit;
        case SND_SEQ_EVENT_CLIENT_CHANGE: return SeqEvent::ClientChange;
        case SND_SEQ_EVENT_PORT_START: return SeqEvent::PortStart;
        case SND_SEQ_EVENT_PORT_EXIT: return SeqEvent::PortExit;
        case SND_SEQ_EVENT_PORT_CHANGE: return SeqEvent::PortChange;
        case SND_SEQ_EVENT_PORT_SUBSCRIBED:
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED: return SeqEvent::Other;
        default: return SeqEvent::Data;
    }
}

AlsaSequencer::~AlsaSequencer() { close(); }

// Clearing the handle makes a second call do nothing, so the destructor can follow a failed open.
void AlsaSequencer::close() {
    if (seq_) snd_seq_close(seq_);
    seq_ = nullptr;
}

// Returns an empty string on success, otherwise the reason, with seq_ null again.
std::string AlsaSequencer::open() {
    // Machines without a sequencer are normal: the probe alone is kept quiet, alsa-lib's other messages
    // (about real failures later) still reach standard error.
    snd_lib_error_set_handler(silent);
    int rc = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0);
    // The handler is global to the process; null puts alsa-lib's default one back.
    snd_lib_error_set_handler(nullptr);
    if (rc < 0) {
        seq_ = nullptr;
        return std::string("no sequencer: ") + snd_strerror(rc);
    }
    snd_seq_set_client_name(seq_, "Orvell");
    // A long SysEx must not fill the queue on its own and wedge the reader.
    snd_seq_set_client_pool_input(seq_, kInputPool);
    snd_seq_set_input_buffer_size(seq_, kInputBuffer);
    // The capabilities say what other clients may do: they write to "in" and read from "out", and
    // the SUBS bits let them subscribe as well.
    inPort_ = snd_seq_create_simple_port(seq_, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    outPort_ = snd_seq_create_simple_port(seq_, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (inPort_ < 0 || outPort_ < 0) {
        std::string text = std::string("cannot create ports: ") + snd_strerror(inPort_ < 0 ? inPort_ : outPort_);
        close();
        return text;
    }
    // Announcements of new, changed and gone clients and ports: without them no device plugged in later
    // would ever be seen.
    rc = snd_seq_connect_from(seq_, inPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (rc < 0) {
        std::string text = std::string("cannot follow announcements: ") + snd_strerror(rc);
        close();
        return text;
    }
    return {};
}

std::vector<SeqPortInfo> AlsaSequencer::ports() {
    std::vector<SeqPortInfo> list;
    if (!seq_) return list;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    int self = snd_seq_client_id(seq_);
    // The query looks for the next number above the one set, so -1 starts at client 0; the port
    // loop below starts the same way.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
        int id = snd_seq_client_info_get_client(client);
        if (id == self || id == SND_SEQ_CLIENT_SYSTEM) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq_, port) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
            SeqPortInfo info;
            info.address = {id, snd_seq_port_info_get_port(port)};
            // Names are bytes to the sequencer; the page gets them as text.
            info.clientName = repairUtf8(snd_seq_client_info_get_name(client));
            info.portName = repairUtf8(snd_seq_port_info_get_name(port));
            // All wanted bits must be set: a port with READ but not SUBS_READ is not readable
            // here, since it could not be subscribed to.
            auto has = [&](unsigned want) { return (caps & want) == want; };
            info.readable = has(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
            info.writable = has(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
            info.umpEndpoint = (caps & kSeqPortCapUmpEndpoint) != 0;
            list.push_back(std::move(info));
        }
    }
    return list;
}

int AlsaSequencer::subscribe(SeqAddress from) {
    if (!seq_) return -ENODEV;
    return snd_seq_connect_from(seq_, inPort_, from.client, from.port);
}

bool AlsaSequencer::subscribed(SeqAddress from) {
    if (!seq_) return false;
    snd_seq_port_subscribe_t* subscription;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_addr_t sender{static_cast<unsigned char>(from.client), static_cast<unsigned char>(from.port)};
    snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq_)), static_cast<unsigned char>(inPort_)};
    snd_seq_port_subscribe_set_sender(subscription, &sender);
    snd_seq_port_subscribe_set_dest(subscription, &dest);
    // Asks the sequencer itself rather than a remembered state; a failed query counts as not
    // subscribed.
    return snd_seq_get_port_subscription(seq_, subscription) == 0;
}

int AlsaSequencer::send(SeqAddress to, const Bytes& message) {
    if (!seq_) return -ENODEV;
    int result = 0;
    sendCodec_.reset();  // a whole message each time: nothing left over from another destination
    sendCodec_.encode(message, [&](snd_seq_event_t& ev) {
        snd_seq_ev_set_source(&ev, outPort_);
        snd_seq_ev_set_dest(&ev, to.client, to.port);
        snd_seq_ev_set_direct(&ev);
        // Bypasses alsa-lib's output buffer, so no drain is needed and the encoder's buffer is
        // free for the next piece of a SysEx.
        int rc = snd_seq_event_output_direct(seq_, &ev);
        // The first error is kept, but the message's remaining events are still tried.
        if (rc < 0 && result == 0) result = rc;
    });
    return result;
}

bool AlsaSequencer::read(int ms, const std::function<void(const SeqEvent&)>& each) {
    if (!seq_) return false;
    int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
    // A timeout and a failed poll, such as one interrupted by a signal, both return true, so the
    // reader loop gets to look at stopping_ again.
    if (::poll(fds.data(), fds.size(), ms) <= 0) return true;
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        int rc = snd_seq_event_input(seq_, &ev);
        if (rc == -ENOSPC) {
            // The kernel dropped the whole input queue, announcements included.
            SeqEvent lost;
            lost.kind = SeqEvent::Overflow;
            each(lost);
            // With 1, alsa-lib also looks in the kernel's queue once its own buffer is empty, so
            // events that came after the loss are read in this turn.
            if (snd_seq_event_input_pending(seq_, 1) <= 0) break;
            continue;
        }
        if (rc < 0 || !ev) break;
        SeqEvent e;
        e.kind = alsaEventKind(ev->type);
        if (e.kind == SeqEvent::Data) {
            e.source = {ev->source.client, ev->source.port};
            // decode copies the bytes out, which has to happen before the next input call: the
            // event and its SysEx data lie in alsa-lib's read buffer.
            e.bytes = readCodec_.decode(*ev);
        } else {
            // An announcement is sent by the system client, so the client or port it is about
            // stands in the data, not in the source.
            e.source = {ev->data.addr.client, ev->data.addr.port};
        }
        each(e);
        // With 0, only events alsa-lib has already buffered count. They must be drained here,
        // because poll watches the kernel's queue and would not wake for them; asking for one more
        // with nothing buffered would block, since the handle was opened in blocking mode.
        if (snd_seq_event_input_pending(seq_, 0) <= 0) break;
    }
    return true;
}

// seq_ is declared before midi_, so it is built first and destroyed last.
AlsaMidiSystem::AlsaMidiSystem() : midi_(std::make_unique<SeqMidi>(seq_)) {}

AlsaMidiSystem::~AlsaMidiSystem() {
    // The reader checks this flag between reads, so the join waits for about 200 ms at most, plus
    // any event handling under way. It must finish before the members go, as the thread uses both
    // seq_ and midi_.
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
}

bool AlsaMidiSystem::open(Notify notify, Read read) {
    if (!midi_->open(std::move(notify), std::move(read))) return false;
    // Started only after a successful open, so a failed one leaves no thread to join. SeqMidi's
    // handle runs on this thread, while the other calls run on their callers' threads.
    reader_ = std::thread([this] {
        while (!stopping_ && seq_.read(200, [this](const SeqEvent& e) { midi_->handle(e); })) {
        }
    });
    return true;
}

}  // namespace orvell
