/*
 * Checks the Midi service against a recording MidiSystem, and the stream helpers that cut and join
 * bytes on their own. After start() the tests call the stored notify and read callbacks as the
 * system would; these only queue work, and results reach onIn and onChange when queue.runPending()
 * runs. Sending goes the other way, from an id string to the indexes of matching destinations. The
 * splitter tests need no service, because all their state sits in the splitter object.
 */
#include <gtest/gtest.h>

#include "services/midi.h"
#include "services/midi_stream.h"

using namespace orvell;

namespace {
struct FakeMidiSystem final : MidiSystem {
    bool available = true;
    Notify notify;
    Read read;
    std::vector<MidiEndpoint> srcs, dsts;
    // Source index paired with the reference passed along, which is what read later receives to
    // tell the sources apart.
    std::vector<std::pair<std::size_t, std::intptr_t>> connects;
    std::vector<std::pair<std::size_t, Bytes>> sends;
    bool open(Notify n, Read r) override {
        // A failed open keeps neither callback, so notify and read stay empty and must not be
        // called.
        if (!available) return false;
        notify = std::move(n);
        read = std::move(r);
        return true;
    }
    std::vector<MidiEndpoint> sources() override { return srcs; }
    std::vector<MidiEndpoint> destinations() override { return dsts; }
    void connectSource(std::size_t i, std::intptr_t ref) override { connects.emplace_back(i, ref); }
    void send(std::size_t i, const Bytes& b) override { sends.emplace_back(i, b); }
};

struct MidiTest : ::testing::Test {
    FakeMidiSystem sys;
    ManualMainQueue queue;
    // The fixed clock makes timestamps comparable. Midi is declared after sys and queue, so it is
    // destroyed before them.
    std::unique_ptr<Midi> midi = std::make_unique<Midi>(sys, queue, [] { return std::int64_t{1700000000123}; });
    std::vector<std::tuple<std::string, Bytes, std::int64_t>> ins;
    std::vector<std::string> events;
    void SetUp() override {
        midi->onIn = [this](const std::string& id, const Bytes& b, std::int64_t t) { ins.emplace_back(id, b, t); };
        // The text holds the number of connects at the moment of the callback, which shows whether
        // connecting came first.
        midi->onChange = [this] { events.push_back("change after " + std::to_string(sys.connects.size()) + " connects"); };
    }
};
}  // namespace

TEST_F(MidiTest, ListNamesAndIds) {
    // The id is a direction letter and the signed number. The source numbered 0 is listed as i1,
    // while the destination numbered 0 keeps o0. Without any usable name, missing or empty, the
    // entry is called MIDI.
    sys.srcs = {{1234, "Keys", "keys-port"}, {0, std::nullopt, "Pads"}, {-7, std::nullopt, std::nullopt}};
    sys.dsts = {{-77, "Synth", std::nullopt}, {0, "", ""}};
    EXPECT_EQ(midi->list(), nlohmann::json::parse(R"([
        {"id":"i1234","name":"Keys","type":"input"}, {"id":"i1","name":"Pads","type":"input"},
        {"id":"i-7","name":"MIDI","type":"input"}, {"id":"o-77","name":"Synth","type":"output"},
        {"id":"o0","name":"MIDI","type":"output"}])"));
    sys.srcs.clear();
    sys.dsts.clear();
    // No endpoints must give an empty array, not a JSON null.
    EXPECT_EQ(midi->list(), nlohmann::json::array());
}

TEST_F(MidiTest, StartConnectsEverySourceOnceAndNotificationsConnectThenChange) {
    sys.srcs = {{5, "A", std::nullopt}, {0, "Zero", std::nullopt}};
    midi->start();
    EXPECT_EQ(sys.connects, (std::vector<std::pair<std::size_t, std::intptr_t>>{{0, 5}, {1, 1}}));
    // A device plugged in later: connected by the next notification, before onChange runs.
    sys.srcs.push_back({-9, "Late", std::nullopt});
    sys.notify();
    EXPECT_TRUE(events.empty()) << "handled on the main queue";
    queue.runPending();
    EXPECT_EQ(sys.connects.back(), (std::pair<std::size_t, std::intptr_t>{2, -9}));
    EXPECT_EQ(events, std::vector<std::string>{"change after 3 connects"});
    // Unplugged and plugged again with the same ID (now at another index): not connected a second time.
    sys.srcs = {{-9, "Late", std::nullopt}, {5, "A", std::nullopt}};
    sys.notify();
    queue.runPending();
    EXPECT_EQ(sys.connects.size(), 3u);
    // The set holds the system's own numbers, so the second source appears as 0 although it was
    // connected with reference 1. Tracking by number rather than index is what prevents a second
    // connect after the replug.
    EXPECT_EQ(midi->connected(), (std::set<std::int32_t>{-9, 0, 5}));
}

TEST_F(MidiTest, ReadHandlerConcatenatesCutsAndSkipsEmptyLists) {
    midi->start();
    using P = MidiPacket;
    // All packets of one read are joined into one report: 3 + 3 bytes arrive as a single block of
    // 6.
    sys.read(1234, {P{3, {0x90, 0x3C, 0x64}}, P{3, {0x80, 0x3C, 0x00}}});
    // The length field decides, not the data size: the 0xF8 behind a length of 0 is ignored.
    sys.read(1, {P{0, {}}, P{0, {0xF8}}});                          // lengths 0: nothing reported
    sys.read(-7, {P{300, Bytes(300, 0xF0)}});                        // length 300: first 256 bytes
    sys.read(5, {P{2, {0xF0, 0x7E}}, P{1, {0xF8}}, P{2, {0x01, 0xF7}}});  // SysEx with a clock inside
    EXPECT_TRUE(ins.empty());
    queue.runPending();
    // Four reads give three reports, since the one with only empty packets is left out.
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_EQ(ins[0], std::make_tuple(std::string("i1234"), Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}, std::int64_t{1700000000123}));
    EXPECT_EQ(std::get<0>(ins[1]), "i-7");
    EXPECT_EQ(std::get<1>(ins[1]), Bytes(256, 0xF0));
    EXPECT_EQ(std::get<1>(ins[2]), (Bytes{0xF0, 0x7E, 0xF8, 0x01, 0xF7}));
}

TEST_F(MidiTest, SendParsesTheIdStrictlyAndReachesEveryMatchingDestination) {
    sys.dsts = {{12, "A", std::nullopt}, {-5, "B", std::nullopt}, {12, "A twin", std::nullopt}, {0, "Z", std::nullopt}};
    struct Case { const char* id; std::vector<std::size_t> reached; };
    // After the o, one optional sign and digits up to the end are accepted, within the signed
    // 32-bit range; 2147483648 and -2147483649 are each one step outside it. Two destinations
    // share number 12, so both indexes 0 and 2 are reached.
    const Case cases[] = {
        {"o12", {0, 2}}, {"o+12", {0, 2}}, {"o-5", {1}}, {"o0", {3}}, {"o", {}}, {"o 12", {}}, {"o12 ", {}},
        {"oabc", {}}, {"o2147483648", {}}, {"o-2147483649", {}}, {"o99999999999", {}}, {"i12", {}}, {"", {}},
        {"o+-12", {}}, {"o13", {}},
    };
    for (const auto& c : cases) {
        sys.sends.clear();
        midi->send(c.id, {0x90, 60, 100});
        std::vector<std::size_t> reached;
        for (auto& s : sys.sends) reached.push_back(s.first);
        EXPECT_EQ(reached, c.reached) << c.id;
    }
    sys.sends.clear();
    // A send must hold 1 to 256 bytes. Outside that range it is dropped whole, not shortened,
    // unlike incoming packets.
    midi->send("o-5", {});
    midi->send("o-5", Bytes(257, 1));
    EXPECT_TRUE(sys.sends.empty());
    midi->send("o-5", Bytes(256, 1));
    ASSERT_EQ(sys.sends.size(), 1u);
    EXPECT_EQ(sys.sends[0].second.size(), 256u);
    EXPECT_EQ(parseMidiUid("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseMidiUid("2147483647"), INT32_MAX);
}

TEST_F(MidiTest, WithoutAMidiSystemTheServiceStaysEmpty) {
    sys.available = false;
    // A source is present, so the empty connect list comes from the failed open and not from a
    // lack of devices.
    sys.srcs = {{5, "A", std::nullopt}};
    midi->start();
    EXPECT_TRUE(sys.connects.empty());
}

TEST_F(MidiTest, PendingTasksDoNothingOnceTheServiceIsGone) {
    midi->start();
    sys.read(3, {MidiPacket{1, {0xF8}}});
    sys.notify();
    // Both tasks are already queued here and outlive the service, so they have to find out that it
    // is gone before they touch it.
    midi.reset();
    queue.runPending();
    EXPECT_TRUE(ins.empty());
    EXPECT_TRUE(events.empty());
}

TEST(MidiStream, PacketListsHoldEveryByteInPacketsOfAtMost256) {
    for (std::size_t size : {0u, 1u, 256u, 257u, 300u, 4000u}) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
        auto packets = midiPacketList(bytes);
        // Rounds up: 256 bytes need 1 packet, 257 need 2, and 0 bytes give no packet at all.
        EXPECT_EQ(packets.size(), (size + 255) / 256) << size;
        for (const auto& p : packets) {
            EXPECT_LE(p.length, 256u);
            EXPECT_EQ(p.length, p.data.size());
        }
        EXPECT_EQ(packetBytes(packets), bytes) << "the read handler joins them back, " << size;
    }
}

TEST(MidiStream, SplitterGivesWholeMessages) {
    struct Case { const char* name; std::vector<Bytes> sends; std::vector<Bytes> want; };
    Bytes longSysex = {0xF0};
    // The mask keeps data bytes below 0x80; a higher value would count as a status byte and end
    // the SysEx early.
    for (int i = 0; i < 600; ++i) longSysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    longSysex.push_back(0xF7);
    // Real-time bytes come out at once, ahead of the message they interrupt, and do not disturb
    // it. Running status is written out in full: 62, 101 after a note becomes 0x90, 62, 101. A
    // SysEx cut short by another status goes out as it stands, with no F7 added.
    const Case cases[] = {
        {"two notes in one send", {{0x90, 60, 100, 0x80, 60, 0}}, {{0x90, 60, 100}, {0x80, 60, 0}}},
        {"running status written out", {{0x90, 60, 100, 62, 101}}, {{0x90, 60, 100}, {0x90, 62, 101}}},
        {"message over two sends", {{0x90, 60}, {100}}, {{0x90, 60, 100}}},
        {"program change and pressure", {{0xC0, 5, 0xD0, 9}}, {{0xC0, 5}, {0xD0, 9}}},
        {"real time inside a note", {{0x90, 0xF8, 60, 100}}, {{0xF8}, {0x90, 60, 100}}},
        {"SysEx whole across sends, clock inside", {{0xF0, 1, 2}, {0xF8, 3, 0xF7, 0xFA}}, {{0xF8}, {0xF0, 1, 2, 3, 0xF7}, {0xFA}}},
        {"SysEx and a note in one send", {{0xF0, 0x7D, 0xF7, 0x90, 1, 2}}, {{0xF0, 0x7D, 0xF7}, {0x90, 1, 2}}},
        {"unfinished SysEx goes out when a status comes", {{0xF0, 1, 2, 0xB0, 7, 64}}, {{0xF0, 1, 2}, {0xB0, 7, 64}}},
        {"system common and tune request", {{0xF2, 1, 2, 0xF6, 0xF3, 4}}, {{0xF2, 1, 2}, {0xF6}, {0xF3, 4}}},
        {"system common ends running status", {{0x90, 1, 2, 0xF6, 3, 4}}, {{0x90, 1, 2}, {0xF6}}},
        {"data without status and a stray F7 are dropped", {{5, 6, 0xF7, 0xC1, 2}}, {{0xC1, 2}}},
        {"long SysEx in 256-byte sends", {Bytes(longSysex.begin(), longSysex.begin() + 256),
                                          Bytes(longSysex.begin() + 256, longSysex.begin() + 512),
                                          Bytes(longSysex.begin() + 512, longSysex.end())}, {longSysex}},
    };
    for (const auto& c : cases) {
        // A fresh splitter for each case, because unfinished bytes and running status carry over
        // from one push to the next.
        MidiMessageSplitter splitter;
        std::vector<Bytes> got;
        for (const auto& s : c.sends) splitter.push(s, [&](const Bytes& m) { got.push_back(m); });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(MidiStream, OneSplitterPerDestinationKeepsUnfinishedMessagesApart) {
    MidiMessageSplitter a, b;
    std::vector<Bytes> toA, toB;
    a.push({0x90, 60}, [&](const Bytes& m) { toA.push_back(m); });
    // With a shared splitter this status byte would displace the half-finished note, and the 100
    // that follows would be taken as controller data.
    b.push({0xB0, 7, 64}, [&](const Bytes& m) { toB.push_back(m); });
    a.push({100}, [&](const Bytes& m) { toA.push_back(m); });
    EXPECT_EQ(toA, (std::vector<Bytes>{{0x90, 60, 100}}));
    EXPECT_EQ(toB, (std::vector<Bytes>{{0xB0, 7, 64}}));
}

TEST(MidiStream, SysExLongerThanAnEventCanHoldGoesInPieces) {
    Bytes sysex = {0xF0};
    // The size includes the F0 already there, so with the closing F7 the message is 20001 bytes
    // long.
    sysex.resize(20000, 0x11);
    sysex.push_back(0xF7);
    MidiMessageSplitter splitter;
    std::vector<Bytes> got;
    splitter.push(sysex, [&](const Bytes& m) { got.push_back(m); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), MidiMessageSplitter::kMaxMessage);
    Bytes joined = got[0];
    joined.insert(joined.end(), got[1].begin(), got[1].end());
    // The second piece simply continues the data: no F0 is repeated and no F7 is added at the cut,
    // or the joined bytes would differ.
    EXPECT_EQ(joined, sysex) << "every byte, in order";
}
