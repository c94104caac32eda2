// The ALSA glue that works without a sequencer: bytes to events and back, and endpoint IDs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/alsa/alsa_midi.h"

using namespace orvell;

namespace {
// One codec does both directions, and each event is decoded as soon as encode() hands it over. The
// result holds one piece per event in the order they came, so a test also sees where the encoder
// cut the stream.
std::vector<Bytes> roundTrip(const Bytes& in) {
    AlsaCodec codec;
    std::vector<Bytes> out;
    codec.encode(in, [&](snd_seq_event_t& ev) { out.push_back(codec.decode(ev)); });
    return out;
}
}  // namespace

// The lists of pieces are compared, not the joined bytes, so the cuts between events count too. In
// the clock case 0x90 opens a note, 0xF8 is complete by itself and comes out first, and the note
// follows once 60 and 100 have arrived.
TEST(AlsaCodec, BytesSurviveTheTripThroughEvents) {
    struct Case { const char* name; Bytes in; std::vector<Bytes> out; };
    const Case cases[] = {
        {"note on", {0x90, 60, 100}, {{0x90, 60, 100}}},
        {"running status comes back with its status", {0x90, 60, 100, 62, 101}, {{0x90, 60, 100}, {0x90, 62, 101}}},
        {"controller and program", {0xB1, 7, 127, 0xC2, 5}, {{0xB1, 7, 127}, {0xC2, 5}}},
        {"pitch bend", {0xE0, 0, 64}, {{0xE0, 0, 64}}},
        {"clock inside a note", {0x90, 0xF8, 60, 100}, {{0xF8}, {0x90, 60, 100}}},
        {"start, stop, active sensing", {0xFA, 0xFC, 0xFE}, {{0xFA}, {0xFC}, {0xFE}}},
        {"song position", {0xF2, 1, 2}, {{0xF2, 1, 2}}},
        {"SysEx", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.name;
}

TEST(AlsaCodec, LongSysExArrivesWholeAcrossEvents) {
    Bytes sysex = {0xF0};
    // The mask keeps data bytes below 0x80, since a byte with the high bit set would be a MIDI
    // status and end the SysEx. With 0xF0 and 0xF7 the message is 602 bytes long.
    for (int i = 0; i < 600; ++i) sysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    sysex.push_back(0xF7);
    Bytes joined;
    // Only the joined bytes are checked, so the encoder is free to choose how many events it uses.
    for (const auto& piece : roundTrip(sysex)) joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ(joined, sysex);
}

TEST(AlsaUids, StableAndDistinctForIdenticalDevices) {
    // The first two ports differ in nothing but their client numbers, 20 and 24, so names alone
    // cannot tell them apart.
    std::vector<AlsaPort> ports = {
        {20, 0, "USB MIDI", "Port 1"}, {24, 0, "USB MIDI", "Port 1"}, {28, 0, "Keys", "Keys MIDI 1"}};
    auto uids = alsaUids(ports);
    EXPECT_NE(uids[0], uids[1]);
    EXPECT_NE(uids[0], uids[2]);
    // Replugged: new client numbers, same names, same IDs.
    std::vector<AlsaPort> again = {
        {32, 0, "USB MIDI", "Port 1"}, {33, 0, "USB MIDI", "Port 1"}, {36, 0, "Keys", "Keys MIDI 1"}};
    // Comparing the whole vector also pins which twin is which: the first of the two gets the
    // first ID again.
    EXPECT_EQ(alsaUids(again), uids);
    // A name that occurs once gets its ID from the client name, a colon and the port name, with no
    // number in it.
    EXPECT_EQ(uids[2], stableMidiUid("Keys:Keys MIDI 1"));
}

TEST(AlsaMidiSystem, WithoutASequencerItDoesNotOpen) {
    // These machines have no sequencer device; the program then falls back to JACK or to no MIDI.
    if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "a sequencer exists here";
    AlsaMidiSystem alsa;
    EXPECT_FALSE(alsa.open([] {}, [](std::intptr_t, const std::vector<MidiPacket>&) {}));
    EXPECT_TRUE(alsa.sources().empty());
}

TEST(AlsaMidiSystem, OnlyTheProbeIsQuiet) {
    // After the silent probe, alsa-lib's own error output is back: later failures are not hidden.
    if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "a sequencer exists here";
    {
        // The inner scope destroys the system before the capture starts, so the check covers what
        // is left behind after its lifetime.
        AlsaMidiSystem alsa;
        ASSERT_FALSE(alsa.open([] {}, [](std::intptr_t, const std::vector<MidiPacket>&) {}));
    }
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    int file = ::fileno(capture);
    // Descriptor 2 is process-wide, so the old one is kept here and put back before any assertion
    // can print.
    int saved = ::dup(2);
    ::dup2(file, 2);
    snd_seq_t* seq = nullptr;
    // alsa-lib is called directly, because its own error handler is what has to write here.
    int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
    ::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The messages went through descriptor 2, which shares this file's description, so the size is
    // asked of the descriptor and not of the FILE. This has to happen before fclose() closes it.
    off_t written = ::lseek(file, 0, SEEK_END);
    std::fclose(capture);
    if (seq) snd_seq_close(seq);
    EXPECT_LT(rc, 0);
    EXPECT_GT(written, 0) << "alsa-lib's messages stay silenced after the probe";
}

TEST(AlsaEvents, KindsForTheBookkeeping) {
    const std::pair<int, SeqEvent::Kind> cases[] = {
        {SND_SEQ_EVENT_CLIENT_START, SeqEvent::ClientStart}, {SND_SEQ_EVENT_CLIENT_EXIT, SeqEvent::ClientExit},
        {SND_SEQ_EVENT_CLIENT_CHANGE, SeqEvent::ClientChange}, {SND_SEQ_EVENT_PORT_START, SeqEvent::PortStart},
        {SND_SEQ_EVENT_PORT_EXIT, SeqEvent::PortExit}, {SND_SEQ_EVENT_PORT_CHANGE, SeqEvent::PortChange},
        {SND_SEQ_EVENT_PORT_SUBSCRIBED, SeqEvent::Other}, {SND_SEQ_EVENT_NOTEON, SeqEvent::Data},
        {SND_SEQ_EVENT_SYSEX, SeqEvent::Data}, {SND_SEQ_EVENT_CLOCK, SeqEvent::Data},
    };
    for (auto [type, kind] : cases) EXPECT_EQ(alsaEventKind(type), kind) << type;
}
