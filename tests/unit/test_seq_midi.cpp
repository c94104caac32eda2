// The sequencer bookkeeping against a fake sequencer, driven through the MIDI service as in the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <set>

#include "services/midi.h"
#include "services/seq_midi.h"

using namespace orvell;

namespace {
struct FakeSequencer final : Sequencer {
    std::string openError;
    std::vector<SeqPortInfo> list;
    std::map<SeqAddress, std::deque<int>> subscribeResults;  // scripted answers, then 0
    std::vector<SeqAddress> subscribes;
    std::vector<std::pair<SeqAddress, Bytes>> sends;
    std::deque<int> sendResults;  // scripted answers, then 0
    // The subscriptions the sequencer holds: every one made, unless a test says otherwise.
    std::optional<std::set<SeqAddress>> held;
    std::string open() override { return openError; }
    bool subscribed(SeqAddress from) override {
        return held ? held->count(from) > 0
                    : std::find(subscribes.begin(), subscribes.end(), from) != subscribes.end();
    }
    std::vector<SeqPortInfo> ports() override { return list; }
    int subscribe(SeqAddress from) override {
        subscribes.push_back(from);
        auto& q = subscribeResults[from];
        int rc = 0;
        if (!q.empty()) {
            rc = q.front();
            q.pop_front();
        }
        if (rc == 0 && held && !held->insert(from).second) rc = -EBUSY;
        return rc;
    }
    int send(SeqAddress to, const Bytes& m) override {
        sends.emplace_back(to, m);
        if (sendResults.empty()) return 0;
        int rc = sendResults.front();
        sendResults.pop_front();
        return rc;
    }
};

// The two flags are seen from the program: a readable port is listed as an input, a writable one
// as an output, and by default a device is both.
SeqPortInfo device(int client, int port, std::string clientName, std::string portName, bool in = true, bool out = true) {
    SeqPortInfo p;
    p.address = {client, port};
    p.clientName = std::move(clientName);
    p.portName = std::move(portName);
    p.readable = in;
    p.writable = out;
    return p;
}

SeqEvent data(int client, int port, Bytes bytes) {
    SeqEvent e;
    e.kind = SeqEvent::Data;
    e.source = {client, port};
    e.bytes = std::move(bytes);
    return e;
}

SeqEvent announce(SeqEvent::Kind kind, int client, int port = 0) {
    SeqEvent e;
    e.kind = kind;
    e.source = {client, port};
    return e;
}

// Builds the ID expected for an input. The first port of a name uses the bare key and later ones
// add their number: occurrence 1 of "USB MIDI", "Port 1" hashes "USB MIDI:Port 1#1". Output IDs
// are built differently, with "o" and the stable UID without sourceKey().
std::string id(const std::string& clientName, const std::string& portName, int occurrence = 0) {
    std::string key = clientName + ":" + portName;
    return "i" + std::to_string(sourceKey(stableMidiUid(occurrence ? key + "#" + std::to_string(occurrence) : key)));
}

// The members are built in the order they are declared and each layer takes the one before it by
// reference, so the fake has to come first and the service after both the system and the queue.
struct SeqMidiTest : ::testing::Test {
    FakeSequencer seq;
    SeqMidi system{seq};
    ManualMainQueue queue;
    Midi midi{system, queue, [] { return std::int64_t{1}; }};
    std::vector<std::pair<std::string, Bytes>> ins;
    int changes = 0;
    void SetUp() override {
        midi.onIn = [this](const std::string& i, const Bytes& b, std::int64_t) { ins.emplace_back(i, b); };
        midi.onChange = [this] { ++changes; };
    }
    // An event on the reader thread, then the main queue's work.
    void event(const SeqEvent& e) {
        system.handle(e);
        queue.runPending();
    }
};
}  // namespace

// Inputs come first and outputs after them, each in port order. The two identical devices share a
// display name and differ only in their IDs. Recorder is only writable and Clock only readable, so
// each appears once.
TEST_F(SeqMidiTest, ListingSkipsUmpEndpointsAndNamesEndpoints) {
    auto ump = device(40, 0, "Keys 2.0", "MIDI 2.0");
    // Only this port is marked; port 1 of the same client must still be listed.
    ump.umpEndpoint = true;
    seq.list = {device(20, 0, "USB MIDI", "Port 1"), device(24, 0, "USB MIDI", "Port 1"), ump,
                device(40, 1, "Keys 2.0", "Group 1"), device(50, 0, "Recorder", "in", false, true),
                device(60, 0, "Clock", "out", true, false)};
    auto list = midi.list();
    std::vector<std::string> got;
    for (const auto& r : list) got.push_back(r["type"].get<std::string>() + " " + r["id"].get<std::string>() + " " + r["name"].get<std::string>());
    const std::string out20 = "o" + std::to_string(stableMidiUid("USB MIDI:Port 1"));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "input " + id("USB MIDI", "Port 1") + " USB MIDI Port 1",
                       "input " + id("USB MIDI", "Port 1", 1) + " USB MIDI Port 1",
                       "input " + id("Keys 2.0", "Group 1") + " Keys 2.0 Group 1",
                       "input " + id("Clock", "out") + " Clock out",
                       "output " + out20 + " USB MIDI Port 1",
                       "output o" + std::to_string(stableMidiUid("USB MIDI:Port 1#1")) + " USB MIDI Port 1",
                       "output o" + std::to_string(stableMidiUid("Keys 2.0:Group 1")) + " Keys 2.0 Group 1",
                       "output o" + std::to_string(stableMidiUid("Recorder:in")) + " Recorder in",
                   }));
}

TEST_F(SeqMidiTest, StartSubscribesEverySourceAndInputKeepsEveryByte) {
    seq.list = {device(20, 0, "Keys", "Keys MIDI 1"), device(28, 0, "Pads", "Pads MIDI 1")};
    midi.start();
    EXPECT_EQ(seq.subscribes, (std::vector<SeqAddress>{{20, 0}, {28, 0}}));
    Bytes sysex = {0xF0};
    // The mask keeps the filler below 0x80, since a higher byte would be a status byte and break
    // the SysEx. With the start and end bytes the message is 4000 bytes long.
    for (int i = 0; i < 3998; ++i) sysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    sysex.push_back(0xF7);
    event(data(20, 0, {0x90, 60, 100}));
    event(data(28, 0, sysex));
    event(data(28, 0, {}));
    // Three events went in, but the one without bytes must not reach the callback.
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[0], std::make_pair(id("Keys", "Keys MIDI 1"), Bytes{0x90, 60, 100}));
    EXPECT_EQ(ins[1], std::make_pair(id("Pads", "Pads MIDI 1"), sysex)) << "one call, every byte of a long SysEx";
}

// An occurrence number follows the place in the current listing, not the device. So 24:0 reports
// under the second ID, then under the first once 20:0 has gone, and keeps the first when 32:0
// arrives behind it.
TEST_F(SeqMidiTest, IdenticalDevicesAfterTheFirstIsUnplugged) {
    seq.list = {device(20, 0, "USB MIDI", "Port 1"), device(24, 0, "USB MIDI", "Port 1")};
    midi.start();
    event(data(24, 0, {0xF8}));
    // The first goes: the second is now occurrence 0 and carries the first one's ID, at its own address.
    seq.list = {device(24, 0, "USB MIDI", "Port 1")};
    event(announce(SeqEvent::ClientExit, 20));
    event(data(24, 0, {0xFA}));
    // The first comes back under a new client number: occurrence 1 now, subscribed again.
    seq.list = {device(24, 0, "USB MIDI", "Port 1"), device(32, 0, "USB MIDI", "Port 1")};
    event(announce(SeqEvent::ClientStart, 32));
    event(data(32, 0, {0xFC}));
    event(data(24, 0, {0xFE}));
    const std::string first = id("USB MIDI", "Port 1"), second = id("USB MIDI", "Port 1", 1);
    EXPECT_EQ(ins, (std::vector<std::pair<std::string, Bytes>>{
                       {second, {0xF8}}, {first, {0xFA}}, {second, {0xFC}}, {first, {0xFE}}}));
    EXPECT_EQ(seq.subscribes, (std::vector<SeqAddress>{{20, 0}, {24, 0}, {32, 0}})) << "24:0 stays subscribed";
    // One for each of the two announcements; data events do not count as changes.
    EXPECT_EQ(changes, 2);
}

TEST_F(SeqMidiTest, SubscriptionResults) {
    // The attempts include the one made by start(). With a single refusal, start() fails, the
    // first change succeeds and the second has nothing left to do, which gives 2; with three
    // refusals each step tries again, which gives 3.
    struct Case { const char* name; std::deque<int> results; std::size_t attemptsAfterTwoChanges; bool delivered; };
    const Case cases[] = {
        {"done", {0}, 1, true},
        {"already subscribed counts as done", {-EBUSY}, 1, true},
        {"refused once: tried again on the next change", {-EPERM}, 2, true},
        {"refused every time: tried on every change", {-EPERM, -EPERM, -EPERM}, 3, true},
    };
    // Each case builds its own chain instead of using the fixture's, so no subscription carries
    // over from the case before.
    for (const auto& c : cases) {
        FakeSequencer s;
        SeqMidi sys{s};
        ManualMainQueue q;
        Midi m{sys, q};
        std::vector<std::string> got;
        m.onIn = [&](const std::string& i, const Bytes&, std::int64_t) { got.push_back(i); };
        s.list = {device(20, 0, "Keys", "Keys MIDI 1")};
        s.subscribeResults[{20, 0}] = c.results;
        m.start();
        for (int i = 0; i < 2; ++i) {
            // Client 99 is not in the list: a change anywhere is enough to retry the sources that
            // were refused.
            sys.handle(announce(SeqEvent::PortChange, 99));
            q.runPending();
        }
        EXPECT_EQ(s.subscribes.size(), c.attemptsAfterTwoChanges) << c.name;
        // Data is delivered even in the row where each attempt was refused, because delivery
        // depends on the source being listed and not on the subscription having worked.
        sys.handle(data(20, 0, {0xF8}));
        q.runPending();
        EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << c.name;
    }
}

// The listing stays the same through the whole table, yet each of these kinds reports exactly one
// change. Overflow belongs with them because an announcement may be among the lost events.
TEST_F(SeqMidiTest, AnnouncementsAndOverflowMeanReadEverythingAgain) {
    seq.list = {device(20, 0, "Keys", "Keys MIDI 1")};
    midi.start();
    struct Case { SeqEvent::Kind kind; int changes; };
    const Case cases[] = {
        {SeqEvent::ClientStart, 1}, {SeqEvent::ClientExit, 1}, {SeqEvent::ClientChange, 1}, {SeqEvent::PortStart, 1},
        {SeqEvent::PortExit, 1}, {SeqEvent::PortChange, 1}, {SeqEvent::Overflow, 1}, {SeqEvent::Other, 0},
    };
    for (const auto& c : cases) {
        changes = 0;
        event(announce(c.kind, 77));
        EXPECT_EQ(changes, c.changes) << c.kind;
    }
    // A renamed client is listed under its new name.
    seq.list = {device(20, 0, "Keys (renamed)", "Keys MIDI 1")};
    event(announce(SeqEvent::ClientChange, 20));
    EXPECT_EQ(midi.list()[0]["name"], "Keys (renamed) Keys MIDI 1");
}

// Input is matched by its sender's address against the listing, so a connection made from outside
// works as long as the sender is listed.
TEST_F(SeqMidiTest, InputFromSendersTheProgramDidNotSubscribe) {
    seq.list = {device(20, 0, "Keys", "Keys MIDI 1"), device(129, 0, "Sequencer App", "out")};
    seq.subscribeResults[{129, 0}] = {-EPERM, -EPERM, -EPERM};  // never subscribed by us
    midi.start();
    event(data(129, 0, {0x90, 1, 2}));   // routed to "Orvell:in" by a patchbay: a listed source
    event(data(130, 0, {0x90, 3, 4}));   // not listed (not readable by others): dropped
    EXPECT_EQ(ins, (std::vector<std::pair<std::string, Bytes>>{{id("Sequencer App", "out"), {0x90, 1, 2}}}));
}

// Bytes are gathered for each destination until a message is complete, so the order of sends is
// the order of completion: B's controller message goes out before A's note, although A's bytes
// came first.
TEST_F(SeqMidiTest, OutputGoesAsWholeMessagesWithOneParserPerDestination) {
    seq.list = {device(20, 0, "Synth A", "in", false, true), device(24, 0, "Synth B", "in", false, true)};
    midi.start();
    auto list = midi.list();
    // Both devices are only writable, so the list holds just the two outputs, in port order.
    std::string a = list[0]["id"], b = list[1]["id"];
    midi.send(a, {0x90, 60});            // unfinished
    midi.send(b, {100, 0xB0, 7, 64});    // a stray data byte for B must not finish A's note
    // The 100 completes 90 60 100. The pair 62 101 has no status byte of its own, so it goes out
    // with the running status 0x90 put in front. The SysEx that starts here is held until its 0xF7
    // arrives in the next call.
    midi.send(a, {100, 62, 101, 0xF0, 1});
    midi.send(a, {2, 0xF7});
    EXPECT_EQ(seq.sends, (std::vector<std::pair<SeqAddress, Bytes>>{
                             {{24, 0}, {0xB0, 7, 64}},
                             {{20, 0}, {0x90, 60, 100}},
                             {{20, 0}, {0x90, 62, 101}},
                             {{20, 0}, {0xF0, 1, 2, 0xF7}},
                         }));
}

TEST(SeqMidi, OpenFailureIsReported) {
    FakeSequencer seq;
    seq.openError = "cannot follow announcements: Operation not permitted";
    SeqMidi system{seq};
    EXPECT_FALSE(system.open([] {}, [](std::intptr_t, const std::vector<MidiPacket>&) {}));
    // The sequencer's own text must come through unchanged.
    EXPECT_EQ(system.openError(), seq.openError);
}

TEST_F(SeqMidiTest, AClientNumberUsedAgainIsSubscribedAgain) {
    // The exit announcement was lost (an input overflow): the listing alone shows the device went, and a
    // new device that gets the same client number is subscribed.
    seq.list = {device(20, 0, "Keys", "Keys MIDI 1")};
    midi.start();
    seq.list = {};
    // The list is already empty when this event is handled, so the reading finds 20:0 gone and its
    // subscription is forgotten without a ClientExit.
    event(announce(SeqEvent::Overflow, 0));
    seq.list = {device(20, 0, "Pads", "Pads MIDI 1")};
    event(announce(SeqEvent::Overflow, 0));
    // The same address twice: once for the old device and once for the new one.
    EXPECT_EQ(seq.subscribes, (std::vector<SeqAddress>{{20, 0}, {20, 0}}));
    event(data(20, 0, {0xF8}));
    EXPECT_EQ(ins, (std::vector<std::pair<std::string, Bytes>>{{id("Pads", "Pads MIDI 1"), {0xF8}}}));
}

TEST_F(SeqMidiTest, AFailedSendCostsOnlyItsOwnMessage) {
    // The page learns nothing of a send (there is no reply); what follows must still go out whole.
    seq.list = {device(20, 0, "Synth", "in", false, true)};
    midi.start();
    std::string synth = midi.list()[0]["id"];
    // Only the first send, the SysEx, is refused; the later ones find the script used up and
    // succeed.
    seq.sendResults = {-EAGAIN};
    midi.send(synth, {0xF0, 1, 2, 0xF7, 0x90, 60, 100});
    midi.send(synth, {0x80, 60, 0});
    // The SysEx appears once, so it is not sent again, and the note from the same call still
    // follows it.
    EXPECT_EQ(seq.sends, (std::vector<std::pair<SeqAddress, Bytes>>{
                             {{20, 0}, {0xF0, 1, 2, 0xF7}}, {{20, 0}, {0x90, 60, 100}}, {{20, 0}, {0x80, 60, 0}}}));
}

TEST_F(SeqMidiTest, AClientThatRestartsKeepsItsIdsInAndOut) {
    // A software instrument restarted by the operator: its client ends and starts again under another
    // number with the same names. The page keeps the same ids, its input flows and its output arrives.
    seq.list = {device(20, 0, "Show Synth", "Synth port")};
    midi.start();
    auto before = midi.list();
    ASSERT_EQ(before.size(), 2u);
    std::string in = before[0]["id"], out = before[1]["id"];
    midi.send(out, {0x90, 60, 100});
    seq.list = {};
    event(announce(SeqEvent::ClientExit, 20));
    EXPECT_EQ(midi.list(), nlohmann::json::array());
    midi.send(out, {0x80, 60, 0});  // while it is gone: nowhere to go
    seq.list = {device(31, 0, "Show Synth", "Synth port")};
    event(announce(SeqEvent::ClientStart, 31));
    EXPECT_EQ(midi.list(), before);
    event(data(31, 0, {0xB0, 7, 64}));
    midi.send(out, {0x90, 62, 90});
    EXPECT_EQ(ins, (std::vector<std::pair<std::string, Bytes>>{{in, {0xB0, 7, 64}}}));
    EXPECT_EQ(seq.sends, (std::vector<std::pair<SeqAddress, Bytes>>{{{20, 0}, {0x90, 60, 100}},
                                                                     {{31, 0}, {0x90, 62, 90}}}));
    EXPECT_EQ(seq.subscribes, (std::vector<SeqAddress>{{20, 0}, {31, 0}}));
    EXPECT_EQ(changes, 2) << "the page's list follows both changes";
}

TEST_F(SeqMidiTest, AClientRestartedUnderTheSameNumberIsSubscribedAgain) {
    // A software instrument restarted by the operator mostly gets its old client number back. However the
    // announcements come (or when the kernel lost some in an overflow), the new client is subscribed and
    // its input flows under the same id.
    struct Case {
        const char* what;
        std::vector<SeqEvent> announced;  // between the old client's end and the new one's first input
        bool oldSubscriptionKept;         // what the sequencer says of the old client's subscription
    };
    const Case cases[] = {
        {"exit and start announced", {announce(SeqEvent::ClientExit, 20), announce(SeqEvent::ClientStart, 20)}, false},
        {"exit lost, start announced", {announce(SeqEvent::Overflow, 0), announce(SeqEvent::ClientStart, 20)}, false},
        {"exit lost, port start announced", {announce(SeqEvent::Overflow, 0), announce(SeqEvent::PortStart, 20, 0)},
         false},
        {"both lost in an overflow", {announce(SeqEvent::Overflow, 0)}, false},
        {"an overflow with nothing restarted", {announce(SeqEvent::Overflow, 0)}, true},
    };
    for (const auto& c : cases) {
        FakeSequencer s;
        SeqMidi sys{s};
        ManualMainQueue q;
        Midi m{sys, q};
        std::vector<std::pair<std::string, Bytes>> got;
        m.onIn = [&](const std::string& i, const Bytes& b, std::int64_t) { got.emplace_back(i, b); };
        s.list = {device(20, 0, "Show Synth", "Synth port")};
        m.start();
        auto before = m.list();
        s.held = std::set<SeqAddress>{};
        if (c.oldSubscriptionKept) s.held->insert({20, 0});
        for (const auto& e : c.announced) {
            sys.handle(e);
            q.runPending();
        }
        EXPECT_EQ(m.list(), before) << c.what;
        EXPECT_EQ(s.held->count({20, 0}), 1u) << c.what << ": the sequencer holds a subscription to it";
        if (c.oldSubscriptionKept) {
            EXPECT_EQ(s.subscribes.size(), 1u) << c.what << ": nothing made again needlessly";
        }
        // The kernel hands the program the new client's input only through a subscription.
        if (s.subscribed({20, 0})) sys.handle(data(20, 0, {0x90, 60, 100}));
        q.runPending();
        EXPECT_EQ(got, (std::vector<std::pair<std::string, Bytes>>{{before[0]["id"], {0x90, 60, 100}}})) << c.what;
    }
}
