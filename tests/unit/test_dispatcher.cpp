#include <gtest/gtest.h>

#include "router/dispatcher.h"
#include "fakes.h"

using namespace orvell;
using namespace orvell::testing;
using nlohmann::json;

namespace {
struct DispatcherTest : ::testing::Test {
    FakeWebHost web;
    FakeWindow window;
    FakeWindow playBar, panel, playBar2;
    ManualMainQueue queue;
    FakeMidi midi;
    FakeUdp udp;
    FakeArt art;
    FakeAudio audio;
    FakeVideo video;
    FakeMic mic;
    std::vector<StageEntry> stageWins;
    OpenKeys openKeys;
    // The owner's side of the "menu" op: the definitions kept, and how often the bar was built.
    struct Menus final : PageMenus {
        json webMenus = json::array();
        int menuBuilds = 0;
        void menusDefined(json defs) override {
            webMenus = std::move(defs);
            ++menuBuilds;
        }
    } menus;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::unique_ptr<Dispatcher> d;

    void SetUp() override {
        playBar.name = playBar2.name = kPlayBarTitle;
        panel.name = "패널";
        BridgeTargets t;
        t.web = &web;
        t.window = &window;
        t.queue = &queue;
        t.midi = &midi;
        t.udp = &udp;
        t.art = &art;
        t.audioIn = &audio;
        t.video = &video;
        t.mic = &mic;
        t.stageWins = &stageWins;
        t.openKeys = &openKeys;
        t.menus = &menus;
        t.alive = alive;
        d = std::make_unique<Dispatcher>(t);
    }
    void native(const json& body) { d->dispatch("native", body); }
    std::string last() { return web.evaluated.empty() ? "" : web.evaluated.back(); }
};
}  // namespace

TEST_F(DispatcherTest, RequestIdCoercion) {
    struct Case { json id; std::string want; };
    // Ids become signed 64-bit integers. Fractions are cut toward zero (-3.7 gives -3), booleans
    // become 1 or 0, strings and arrays become 0, and numbers out of range stop at the nearest
    // limit, so 1e300 gives 9223372036854775807 rather than a wrapped value.
    const Case cases[] = {
        {nullptr, "0"}, {"7", "0"}, {7, "7"}, {7.9, "7"}, {-3, "-3"}, {-3.7, "-3"}, {true, "1"}, {false, "0"},
        {json::array({1}), "0"}, {1e300, "9223372036854775807"}, {-1e300, "-9223372036854775808"},
        {18446744073709551615ull, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        web.evaluated.clear();
        json body = {{"op", "pin"}};
        // The null case leaves the id out of the message altogether; it doesn't send an explicit
        // null.
        if (!c.id.is_null()) body["id"] = c.id;
        native(body);
        ASSERT_EQ(web.evaluated.size(), 1u) << c.id.dump();
        EXPECT_EQ(last(), "window.__macNet&&__macNet._res(" + c.want + ",{\"result\":true})") << c.id.dump();
    }
}

TEST_F(DispatcherTest, MalformedMessagesAndUnknownOpsAreDropped) {
    const std::pair<const char*, const char*> messages[] = {
        {"native", "[1,2]"}, {"native", "\"pin\""}, {"native", "null"}, {"native", "{}"},
        {"native", "{\"op\":7}"}, {"native", "{\"op\":\"nope\",\"id\":1}"}, {"native", "{\"op\":\"PIN\"}"},
        {"native", "{\"op\":\"list\"}"},            // a midi op posted to native
        {"midi", "{\"op\":\"pin\"}"},                // a native op posted to midi
        {"other", "{\"op\":\"pin\"}"},
        {"native", "not json"}, {"native", ""}, {"native", "{\"op\":\"pin\""},
        {"native", "{\"op\":\"readFile\"}"},         // required key missing
        {"native", "{\"op\":\"readFile\",\"key\":5}"},
        {"native", "{\"op\":\"micStart\"}"},
        {"native", "{\"op\":\"script\"}"},
        {"native", "{\"op\":\"title\",\"t\":null}"},
        {"native", "{\"op\":\"menu\",\"defs\":[{},3]}"},
        {"native", "{\"op\":\"menu\",\"defs\":{}}"},
        {"native", "{\"op\":\"udpSend\",\"host\":\"127.0.0.1\",\"b64\":\"AQI=\"}"},
        {"native", "{\"op\":\"udpSend\",\"host\":\"127.0.0.1\",\"port\":\"9\",\"b64\":\"AQI=\"}"},
        {"native", "{\"op\":\"artSend\",\"b64\":\"AQI=\"}"},
        {"midi", "{\"op\":\"send\",\"data\":[1]}"},
        {"midi", "{\"op\":\"send\",\"id\":\"o1\",\"data\":\"x\"}"},
    };
    for (const auto& [handler, body] : messages) d->receive(handler, body);
    queue.runPending();
    EXPECT_TRUE(web.evaluated.empty());
    EXPECT_EQ(window.name, "Orvell");
    EXPECT_EQ(menus.menuBuilds, 0);
    EXPECT_TRUE(udp.sends.empty());
    EXPECT_TRUE(art.sends.empty());
    EXPECT_TRUE(midi.sends.empty());
    EXPECT_TRUE(audio.starts.empty());
}

TEST_F(DispatcherTest, PinTouchesOnlyPlayBars) {
    stageWins = {{&playBar, nullptr}, {&panel, nullptr}, {&playBar2, nullptr}};
    native({{"op", "pin"}, {"id", 1}});
    EXPECT_TRUE(playBar.pinned);
    EXPECT_TRUE(playBar2.pinned);
    // Counts calls rather than reading the pinned flag, which would look the same if the panel had
    // been wrongly unpinned.
    EXPECT_EQ(panel.pinCalls, 0);
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(1,{\"result\":true})");
    native({{"op", "pin"}, {"id", 2}, {"on", false}});
    EXPECT_FALSE(playBar.pinned);
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(2,{\"result\":false})");
    // The number 0 reads as false, while the 2 and the string "false" below fall back to true. The
    // reply carries the state that was chosen.
    native({{"op", "pin"}, {"id", 3}, {"on", 0}});
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(3,{\"result\":false})");
    native({{"op", "pin"}, {"id", 4}, {"on", 2}});  // not a boolean: the default
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(4,{\"result\":true})");
    native({{"op", "pin"}, {"id", 5}, {"on", "false"}});
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(5,{\"result\":true})");
}

TEST_F(DispatcherTest, TitleFollowsText) {
    native({{"op", "title"}, {"t", "Show A"}});
    EXPECT_EQ(window.name, "Orvell — Show A");
    // A missing text leaves the title as it is, whereas the empty text below removes the suffix
    // and the dash.
    native({{"op", "title"}});
    EXPECT_EQ(window.name, "Orvell — Show A");
    native({{"op", "title"}, {"t", ""}});
    EXPECT_EQ(window.name, "Orvell");
    EXPECT_TRUE(web.evaluated.empty());
}

TEST_F(DispatcherTest, UdpOps) {
    native({{"op", "udpListen"}, {"id", 9}, {"port", 7000}});
    // A missing port counts as 0, and 7001.8 in the next message is cut to 7001.
    native({{"op", "udpListen"}, {"id", 10}});
    native({{"op", "udpListen"}, {"id", 11}, {"port", 7001.8}});
    EXPECT_EQ(udp.listens, (std::vector<int>{7000, 0, 7001}));
    EXPECT_EQ(web.evaluated[0], "window.__macNet&&__macNet._res(9,{\"result\":\"ok\"})");
    // A port out of range still gets a reply, so the page isn't left waiting, but it never reaches
    // the service: the listens count below stays at three.
    for (json port : {json(70000), json(-1)}) {
        web.evaluated.clear();
        native({{"op", "udpListen"}, {"id", 12}, {"port", port}});
        ASSERT_EQ(web.evaluated.size(), 1u);
        EXPECT_NE(last().find("{\"result\":\"error: "), std::string::npos) << last();
    }
    EXPECT_EQ(udp.listens.size(), 3u);

    // Sends carry no id and get no reply, so a refused one is visible only by its absence. Of
    // these four just the first goes out; the others fail on a newline in the base64 or on the
    // port range.
    native({{"op", "udpSend"}, {"host", "127.0.0.1"}, {"port", 9000}, {"b64", "AQI="}});
    native({{"op", "udpSend"}, {"host", "127.0.0.1"}, {"port", 9000}, {"b64", "AQI=\n"}});
    native({{"op", "udpSend"}, {"host", "127.0.0.1"}, {"port", 65536}, {"b64", "AQI="}});
    native({{"op", "udpSend"}, {"host", "127.0.0.1"}, {"port", -1}, {"b64", "AQI="}});
    ASSERT_EQ(udp.sends.size(), 1u);
    EXPECT_EQ(udp.sends[0], std::make_tuple(std::string("127.0.0.1"), 9000, Bytes{1, 2}));
}

TEST_F(DispatcherTest, UdpPortBoundaries) {
    // A port that wraps (65536 as 0) or a last port that is refused would go unnoticed in a show.
    struct Case { json port; const char* listenReply; int listened; int sent; };
    // A -1 under listened or sent means the fake must not be called at all, which differs from
    // being called with port 0.
    const Case cases[] = {
        {0, "ok", 0, 0},            // listen 0 is "stop"; the service answers it
        {65535, "ok", 65535, 65535},
        {65536, "error: port 65536 is outside 0-65535", -1, -1},
        {-1, "error: port -1 is outside 0-65535", -1, -1},
    };
    for (const auto& c : cases) {
        udp.listens.clear();
        udp.sends.clear();
        web.evaluated.clear();
        native({{"op", "udpListen"}, {"id", 1}, {"port", c.port}});
        ASSERT_EQ(web.evaluated.size(), 1u) << c.port;
        EXPECT_EQ(last(), std::string("window.__macNet&&__macNet._res(1,{\"result\":\"") + c.listenReply + "\"})");
        EXPECT_EQ(udp.listens, c.listened < 0 ? std::vector<int>{} : std::vector<int>{c.listened}) << c.port;
        native({{"op", "udpSend"}, {"host", "127.0.0.1"}, {"port", c.port}, {"b64", "AQ=="}});
        if (c.sent < 0) {
            EXPECT_TRUE(udp.sends.empty()) << c.port;
        } else {
            ASSERT_EQ(udp.sends.size(), 1u) << c.port;
            EXPECT_EQ(std::get<1>(udp.sends[0]), c.sent);
        }
    }
}

TEST_F(DispatcherTest, LoneSurrogatesDoNotLeaveThePageWaiting) {
    // JSON.stringify writes an unpaired surrogate as an escape; strict JSON refuses it.
    struct Case { const char* body; const char* reply; };
    // A null reply skips the reply check; that message is judged by the window title after the
    // loop.
    const Case cases[] = {
        {R"({"op":"pin","id":3,"on":true,"note":"\ud83c"})", "window.__macNet&&__macNet._res(3,{\"result\":true})"},
        {R"({"op":"readFile","id":4,"key":"\udfb9"})", "window.__macNet&&__macNet._res(4,{\"error\":\""},
        {R"({"op":"title","t":"Act \ud83c"})", nullptr},
    };
    for (const auto& c : cases) {
        web.evaluated.clear();
        d->receive("native", c.body);
        if (!c.reply) continue;
        ASSERT_EQ(web.evaluated.size(), 1u) << c.body;
        // rfind with position 0 is a prefix test. The readFile case needs it because only the
        // start of its error reply is fixed here.
        EXPECT_EQ(last().rfind(c.reply, 0), 0u) << last();
    }
    EXPECT_EQ(window.name, "Orvell — Act \uFFFD");
    // Only the unpaired half is replaced by U+FFFD; the x after it survives in the key.
    d->receive("native", R"({"op":"micStart","id":5,"key":"\ud800x"})");
    queue.runPending();
    ASSERT_EQ(audio.starts.size(), 1u);
    EXPECT_EQ(audio.starts[0].key, "\uFFFDx");
}

TEST_F(DispatcherTest, ArtNetAndDeviceListOps) {
    native({{"op", "artOpen"}, {"id", 1}});
    native({{"op", "artIfaces"}, {"id", 2}});
    native({{"op", "artSend"}, {"host", "127.255.255.255"}, {"b64", "QXJ0"}});
    // The '*' is outside the base64 alphabet, so this send is dropped whole and not sent in part.
    native({{"op", "artSend"}, {"host", "127.0.0.1"}, {"b64", "Q*J0"}});
    native({{"op", "audioInputs"}, {"id", 3}});
    native({{"op", "videoInputs"}, {"id", 4}});
    EXPECT_EQ(art.opens, 1);
    ASSERT_EQ(art.sends.size(), 1u);
    EXPECT_EQ(art.sends[0].second, (Bytes{'A', 'r', 't'}));
    // Six messages but four replies, since the two sends don't answer.
    ASSERT_EQ(web.evaluated.size(), 4u);
    EXPECT_EQ(web.evaluated[0], "window.__macNet&&__macNet._res(1,{\"result\":\"ok\"})");
    EXPECT_EQ(web.evaluated[1],
              "window.__macNet&&__macNet._res(2,{\"result\":[{\"bc\":\"127.255.255.255\",\"ip\":\"127.0.0.2\","
              "\"name\":\"eth0\"}]})");
    EXPECT_EQ(web.evaluated[2], "window.__macNet&&__macNet._res(3,{\"result\":[{\"name\":\"마이크\",\"uid\":\"mic\"}]})");
    EXPECT_EQ(web.evaluated[3], "window.__macNet&&__macNet._res(4,{\"result\":[]})");
}

TEST_F(DispatcherTest, MicStartAnswersThroughTheMainQueue) {
    // The negative channel is raised to 0, and the absent uid and n become an empty string and 1.
    native({{"op", "micStart"}, {"id", 5}, {"key", "k1"}, {"ch", -4}});
    EXPECT_TRUE(web.evaluated.empty()) << "never answered inline";
    // The PCM callback is already in place before the queue runs, so it is set ahead of the start.
    EXPECT_EQ(audio.onPcmSets, 1);
    queue.runPending();
    ASSERT_EQ(audio.starts.size(), 1u);
    EXPECT_EQ(audio.starts[0].key, "k1");
    EXPECT_EQ(audio.starts[0].uid, "");
    EXPECT_EQ(audio.starts[0].ch0, 0);
    EXPECT_EQ(audio.starts[0].n, 1);
    EXPECT_EQ(last(), "window.__macNet&&__macNet._res(5,{\"result\":{\"ch\":1,\"rate\":48000}})");

    native({{"op", "micStart"}, {"id", 6}, {"key", "k2"}, {"uid", "dev"}, {"ch", 2.5}, {"n", 3}});
    queue.runPending();
    EXPECT_EQ(audio.starts[1].uid, "dev");
    EXPECT_EQ(audio.starts[1].ch0, 2);
    EXPECT_EQ(audio.starts[1].n, 3);
    EXPECT_EQ(audio.onPcmSets, 2);

    // The PCM callback escapes the page's key and does nothing once the owner is gone.
    audio.onPcm("k'1", "AAAA");
    EXPECT_EQ(last(), "window.__macAudio&&__macAudio._pcm('k\\'1','AAAA')");
    // The count is compared because last() would go on showing the earlier text even if the
    // silenced call had been made correctly.
    auto before = web.evaluated.size();
    alive.reset();
    audio.onPcm("k1", "AAAA");
    EXPECT_EQ(web.evaluated.size(), before);
}

TEST_F(DispatcherTest, MicStartRefusedAndLateAnswers) {
    mic.granted = false;
    native({{"op", "micStart"}, {"id", 8}, {"key", "k"}});
    queue.runPending();
    EXPECT_TRUE(audio.starts.empty());
    EXPECT_EQ(last(), std::string("window.__macNet&&__macNet._res(8,{\"error\":\"") + kMicDenied + "\"})");

    // An answer that arrives after the owner is gone does nothing.
    mic.answerAtOnce = false;
    mic.granted = true;
    native({{"op", "micStart"}, {"id", 9}, {"key", "k"}});
    ASSERT_EQ(mic.pending.size(), 1u);
    auto before = web.evaluated.size();
    alive.reset();
    mic.pending[0](true);
    // Had the late answer still queued a start, it would run here and show up in the checks below.
    queue.runPending();
    EXPECT_EQ(web.evaluated.size(), before);
    EXPECT_TRUE(audio.starts.empty());
}

TEST_F(DispatcherTest, MicStopMenuAndScript) {
    native({{"op", "micStop"}, {"key", "k1"}});
    native({{"op", "micStop"}});
    native({{"op", "micStopAll"}});
    EXPECT_EQ(audio.stops, (std::vector<std::string>{"k1"}));
    EXPECT_EQ(audio.stopAlls, 1);

    json defs = json::array({{{"title", "Show"}, {"items", json::array()}}});
    native({{"op", "menu"}, {"defs", defs}});
    EXPECT_EQ(menus.webMenus, defs);
    EXPECT_EQ(menus.menuBuilds, 1);
    native({{"op", "menu"}, {"defs", json::array()}});
    EXPECT_EQ(menus.webMenus, json::array());
    EXPECT_EQ(menus.menuBuilds, 2);

    native({{"op", "script"}, {"id", 4}, {"src", "return 1"}});
    EXPECT_EQ(last(), std::string("window.__macNet&&__macNet._res(4,{\"error\":\"") + kScriptUnavailable + "\"})");
}

TEST_F(DispatcherTest, MidiListAndSendBytes) {
    d->dispatch("midi", {{"op", "list"}});
    EXPECT_EQ(last(), "window.__macMidi&&__macMidi._list([])");
    midi.endpoints = json::array({{{"id", "o5"}, {"name", "Port"}, {"type", "out"}}});
    // A list request is answered through _list even when it carries an id, so that id doesn't
    // appear in the reply.
    d->dispatch("midi", {{"op", "list"}, {"id", 3}});
    EXPECT_EQ(last(), "window.__macMidi&&__macMidi._list([{\"id\":\"o5\",\"name\":\"Port\",\"type\":\"out\"}])");

    // Strings and nulls are skipped and the rest keep their low eight bits: 60.9 is cut to 60, 356
    // - 256 = 100, -1 becomes 255 and true becomes 1. Seven items thus give five bytes.
    d->dispatch("midi", {{"op", "send"}, {"id", "o5"}, {"data", json::array({144, "x", 60.9, 356, -1, nullptr, true})}});
    ASSERT_EQ(midi.sends.size(), 1u);
    EXPECT_EQ(midi.sends[0].first, "o5");
    EXPECT_EQ(midi.sends[0].second, (Bytes{144, 60, 100, 255, 1}));
    // -129 + 256 = 127. 1e20 gives 255 because it is first held to the largest 64-bit integer,
    // whose low byte is all ones; plain wrapping would give 0, as 1e20 is a multiple of 256.
    d->dispatch("midi", {{"op", "send"}, {"id", "o5"}, {"data", json::array({-129, 1e20, -0.5})}});
    EXPECT_EQ(midi.sends[1].second, (Bytes{127, 255, 0}));
}

TEST_F(DispatcherTest, ReceiveParsesEngineJson) {
    d->receive("native", R"({"op":"title","t":"공연 \"A\""})");
    EXPECT_EQ(window.name, "Orvell — 공연 \"A\"");
    d->receive("native", "{\"op\":\"title\",\"t\":\"\xff\"}");  // invalid UTF-8 never throws out
    // A repeated key neither voids the message nor runs it twice: one reply is expected, and the
    // titles above add none.
    d->receive("native", R"({"op":"pin","id":1,"op":"pin"})");
    EXPECT_EQ(web.evaluated.size(), 1u);
}
