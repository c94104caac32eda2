#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "bridge/base64.h"
#include "services/audio_in.h"

using namespace orvell;

TEST(Pcm, SampleConversion) {
    // Values are limited to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and
    // so 16383, while -0.00004 gives about -1.3 and so -1. The lowest result is therefore -32767,
    // not -32768. NaN has to land on a defined value, because converting it to an integer directly
    // is undefined.
    const std::pair<float, std::int16_t> cases[] = {
        {1.5f, 32767}, {1.0f, 32767}, {0.5f, 16383}, {-0.5f, -16383}, {-1.0f, -32767}, {-2.0f, -32767},
        {0.0f, 0}, {-0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 32767},
        {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
        {0.00002f, 0}, {-0.00004f, -1},
    };
    for (auto [in, want] : cases) EXPECT_EQ(pcmSample(in), want) << in;
}

TEST(Pcm, ReblockingGivesExact256FrameBlocksWithoutGapsOrOverlap) {
    // Three device channels; channels 1 and 2 are captured. Frame f carries the value f/100000 (a ramp)
    // on channel 1 and its negative on channel 2, delivered in uneven pieces as the server does.
    Reblocker r(3, 1, 2);
    std::vector<Bytes> blocks;
    // Runs on across pieces, so a lost or repeated frame would shift the ramp. One frame adds
    // about 0.33 to a sample, so neighbours often share a value, but a shift still shows within a
    // few frames.
    std::size_t next = 0;
    // The sizes hit the edges: 255 stops one short of a block and 1 completes it; 100 and 300 give
    // a second with 144 left over; 1 and 254 give a third with 143 left, which 113 fills to
    // exactly 256.
    for (std::size_t piece : {255u, 1u, 100u, 300u, 1u, 254u, 113u}) {
        std::vector<float> frames;
        for (std::size_t f = 0; f < piece; ++f, ++next) {
            float v = static_cast<float>(next) / 100000.0f;
            // Channel 0 is not captured. Its 9.0 would clip to 32767, so a wrong channel offset is
            // obvious.
            frames.insert(frames.end(), {9.0f, v, -v});
        }
        r.push(frames.data(), piece, [&](const Bytes& b) { blocks.push_back(b); });
    }
    ASSERT_EQ(blocks.size(), next / 256);  // 1024 frames: 4 blocks, nothing left over
    std::size_t frame = 0;
    for (const auto& b : blocks) {
        // 256 frames of 2 channels at 2 bytes make 1024 bytes, which base64 turns into 342 groups
        // of 4 characters, or 1368.
        ASSERT_EQ(b.size(), 256u * 2 * 2);
        EXPECT_EQ(base64Encode(b).size(), 1368u);
        for (std::size_t k = 0; k < 256; ++k, ++frame) {
            // Samples are stored with the low byte first and the channels interleaved.
            auto sample = [&](std::size_t i) { return static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
            std::int16_t want = pcmSample(static_cast<float>(frame) / 100000.0f);
            ASSERT_EQ(sample(2 * k), want) << frame;
            ASSERT_EQ(sample(2 * k + 1), static_cast<std::int16_t>(-want)) << frame;
        }
    }
}

namespace {
// Destroying a capture is what stops it, so the shared count tells how many are running.
struct FakeCapture final : AudioCapture {
    int* alive;
    explicit FakeCapture(int* a) : alive(a) { ++*alive; }
    ~FakeCapture() override { --*alive; }
};

struct FakeAudio final : AudioSystem {
    bool server = true;
    std::vector<AudioDevice> list{
        {"alsa_input.usb-mic", "USB Mic", "Acme", "M2", 2, 2, 48000},
        {"alsa_input.interface", "Interface", "Acme", "X8", 8, 8, 96000},
        {"monitorless", "No rate", "", "", 1, 0, 0},
        {"output-only", "Speakers", "Acme", "S", 0, 2, 48000},
    };
    std::string def = "alsa_input.usb-mic";
    OpenError failWith = OpenError::None;
    int alive = 0;
    int looks = 0;  // how often the server was asked whether it is there
    int opens = 0;  // streams asked for, refused ones too
    std::vector<std::pair<std::string, double>> opened;
    Deliver last;
    std::map<std::string, Lost> lostBy;  // by uid: the loss notice of the capture opened last on it
    Changed changed;
    bool available() override {
        ++looks;
        return server;
    }
    std::vector<AudioDevice> devices() override { return server ? list : std::vector<AudioDevice>{}; }
    std::string defaultInput() override { return def; }
    std::unique_ptr<AudioCapture> open(const AudioDevice& d, double rate, Deliver deliver, Lost lost, OpenError& error,
                                       std::string& cause) override {
        ++opens;
        if (failWith != OpenError::None) {
            error = failWith;
            cause = "the fake refused";
            return nullptr;
        }
        opened.emplace_back(d.uid, rate);
        last = std::move(deliver);
        lostBy[d.uid] = std::move(lost);
        return std::make_unique<FakeCapture>(&alive);
    }
    std::string unavailableCause() override { return "no fake server"; }
    void watch(Changed c) override { changed = std::move(c); }
    bool watches = false;  // whether a server that is away is watched for (its socket is not there)
    bool watchesForServer() override { return watches; }
};

struct AudioInTest : ::testing::Test {
    FakeAudio sys;
    ManualMainQueue queue;
    std::vector<std::string> said;
    AudioIn audio{sys, queue, [this](const std::string& line) { said.push_back(line); }};
    std::vector<std::pair<std::string, std::string>> blocks;
    void SetUp() override {
        audio.setOnPcm([this](const std::string& k, const std::string& b) { blocks.emplace_back(k, b); });
    }
    // The scheduled tasks of one delay (the retry and the stall look run side by side).
    std::size_t scheduled(double seconds) {
        std::size_t n = 0;
        for (const auto& d : queue.delayed()) n += d.seconds == seconds ? 1 : 0;
        return n;
    }
    bool fire(double seconds) {
        auto& d = queue.delayed();
        for (std::size_t i = 0; i < d.size(); ++i)
            if (d[i].seconds == seconds) {
                queue.fireDelayed(i);
                return true;
            }
        return false;
    }
    void feed(std::size_t frames, int channels) {
        std::vector<float> data(frames * static_cast<std::size_t>(channels), 0.25f);
        sys.last(data.data(), frames);
    }
};
}  // namespace

TEST_F(AudioInTest, CatalogueHasInputDevicesWithTheEightKeys) {
    auto records = audio.list();
    // Three of the four devices: the one without inputs is left out, while a missing rate is no
    // reason to hide a device.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], nlohmann::json::parse(R"({"uid":"alsa_input.usb-mic","name":"USB Mic","mfr":"Acme",
        "model":"M2","inCh":2,"outCh":2,"rate":48000.0,"def":true})"));
    EXPECT_EQ(records[1]["def"], false);
    EXPECT_EQ(records[2]["rate"], 0.0);
    sys.def = "";
    for (const auto& r : audio.list()) EXPECT_EQ(r["def"], false);
    sys.server = false;
    EXPECT_EQ(audio.list(), nlohmann::json::array());
}

TEST_F(AudioInTest, StartRulesAndTexts) {
    struct Case { std::string uid; std::int64_t ch0, n; nlohmann::json want; };
    // The channel count is held between 1 and what remains from ch0: on 8 channels, starting at 6
    // and asking for 8 gives 2. A device rate of 0 falls back to 48000. A ch0 at or past the total
    // is an error that names the channel counting from 1; for the largest 64-bit value that number
    // no longer fits a signed integer, so the sum must not be made in one.
    const Case cases[] = {
        {"", 0, 2, {{"result", {{"rate", 48000.0}, {"n", 2}, {"total", 2}, {"name", "USB Mic"}}}}},
        {"", 1, 4, {{"result", {{"rate", 48000.0}, {"n", 1}, {"total", 2}, {"name", "USB Mic"}}}}},
        {"", 0, 0, {{"result", {{"rate", 48000.0}, {"n", 1}, {"total", 2}, {"name", "USB Mic"}}}}},
        {"", 0, -3, {{"result", {{"rate", 48000.0}, {"n", 1}, {"total", 2}, {"name", "USB Mic"}}}}},
        {"alsa_input.interface", 6, 8, {{"result", {{"rate", 96000.0}, {"n", 2}, {"total", 8}, {"name", "Interface"}}}}},
        {"monitorless", 0, 1, {{"result", {{"rate", 48000.0}, {"n", 1}, {"total", 1}, {"name", "No rate"}}}}},
        {"", 2, 1, {{"error", "이 장치는 2채널까지예요 (3번 채널 없음)"}}},
        {"", std::numeric_limits<std::int64_t>::max(), 1,
         {{"error", "이 장치는 2채널까지예요 (9223372036854775808번 채널 없음)"}}},
        {"unplugged", 0, 1, {{"error", "그 장치가 지금 연결돼 있지 않아요"}}},
        {"output-only", 0, 1, {{"error", "이 장치에는 입력이 없어요"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(audio.start("k", c.uid, c.ch0, c.n), c.want) << c.uid << " " << c.ch0;
    sys.def = "";
    EXPECT_EQ(audio.start("k", "", 0, 1), nlohmann::json({{"error", "입력 장치가 없어요"}}));
    const std::pair<AudioSystem::OpenError, const char*> errors[] = {
        {AudioSystem::OpenError::NoServer, "소리 부품을 못 찾았어요"},
        {AudioSystem::OpenError::CannotCreate, "소리 부품을 못 만들었어요"},
        {AudioSystem::OpenError::CannotConnect, "장치를 열지 못했어요"},
        {AudioSystem::OpenError::FormatRefused, "입력 형식을 못 맞췄어요"},
        {AudioSystem::OpenError::DoesNotStart,
         "입력을 시작하지 못했어요 (시스템 설정 › 개인정보 보호 › 마이크 에서 Orvell를 켜 주세요)"},
    };
    for (auto [error, text] : errors) {
        sys.failWith = error;
        EXPECT_EQ(audio.start("k", "alsa_input.usb-mic", 0, 1), nlohmann::json({{"error", text}}));
    }
    // Earlier starts under this key succeeded, so zero also shows that a failing start removes the
    // capture it was meant to replace.
    EXPECT_EQ(audio.running(), 0u) << "a failed start leaves nothing under its key";
    sys.failWith = AudioSystem::OpenError::None;
    sys.server = false;
    EXPECT_EQ(audio.start("k", "", 0, 1), nlohmann::json({{"error", "소리 부품을 못 찾았어요"}}));
}

TEST_F(AudioInTest, BlocksReachThePageThroughTheMainQueueUntilStop) {
    ASSERT_TRUE(audio.start("a", "", 0, 2).contains("result"));
    feed(300, 2);  // one block, 44 frames waiting
    EXPECT_TRUE(blocks.empty());
    queue.runPending();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].first, "a");
    EXPECT_EQ(blocks[0].second.size(), 1368u);
    feed(212, 2);  // completes the second block; it is queued but not yet delivered
    EXPECT_EQ(sys.alive, 1);
    audio.stop("a");
    // Checked before the queue runs: stop ends the capture at once and does not leave that to a
    // queued task.
    EXPECT_EQ(sys.alive, 0) << "the capture is stopped";
    queue.runPending();
    EXPECT_EQ(blocks.size(), 1u) << "nothing arrives after stop";
    // Stopping a key that is not running, or stopping all with none left, must do nothing.
    audio.stop("a");
    audio.stopAll();
}

TEST_F(AudioInTest, RestartSameKeyStopAllAndNoCallback) {
    ASSERT_TRUE(audio.start("a", "", 0, 1).contains("result"));
    ASSERT_TRUE(audio.start("a", "alsa_input.interface", 0, 1).contains("result"));
    EXPECT_EQ(sys.alive, 1) << "the same key stops the old capture first";
    ASSERT_TRUE(audio.start("b", "", 0, 1).contains("result"));
    EXPECT_EQ(audio.running(), 2u);
    audio.stopAll();
    EXPECT_EQ(audio.running(), 0u);
    EXPECT_EQ(sys.alive, 0);

    audio.setOnPcm(nullptr);
    ASSERT_TRUE(audio.start("c", "", 0, 1).contains("result"));
    // Enough for two full blocks. The device has 2 channels although one is captured, hence the 2.
    feed(512, 2);
    queue.runPending();
    EXPECT_TRUE(blocks.empty()) << "a capture started without a callback runs but delivers nothing";
}

TEST(AudioResume, SourceChosenByUidThenByName) {
    const std::vector<AudioDevice> devices{
        {"alsa_input.usb-2", "USB Mic", "", "", 2, 0, 48000},
        {"alsa_input.interface", "Interface", "", "", 8, 0, 48000},
        {"small", "Interface", "", "", 2, 0, 48000},
        {"alsa_input.usb-mic", "Other", "", "", 1, 0, 48000},
    };
    struct Case { std::string uid, name; int ch0; int want; };
    const Case cases[] = {
        {"alsa_input.interface", "Interface", 6, 1},   // same uid
        {"alsa_input.usb-mic", "USB Mic", 0, 3},       // same uid wins over the name, also when renamed
        {"alsa_input.usb-mic", "USB Mic", 1, -1},      // ... but it lacks the channel: wait, no guessing
        {"gone", "USB Mic", 1, 0},                     // a new uid under the same name
        {"gone", "Interface", 4, 1},                   // the first of that name with the channel
        {"gone", "Interface", 9, -1},
        {"gone", "", 0, -1},                           // no name to go by
        {"gone", "Nothing like it", 0, -1},
    };
    for (const auto& c : cases) {
        AudioDevice wanted;
        wanted.uid = c.uid;
        wanted.name = c.name;
        EXPECT_EQ(resumeSource(devices, wanted, c.ch0), c.want) << c.uid << " " << c.ch0;
    }
    EXPECT_EQ(resumeSource({}, devices[0], 0), -1);
}

TEST_F(AudioInTest, LostCapturesWaitOnceASecondAndResumeUnderTheirKeys) {
    ASSERT_TRUE(audio.start("m", "", 0, 2).contains("result"));
    ASSERT_TRUE(audio.start("e", "alsa_input.interface", 6, 2).contains("result"));
    auto lostM = sys.lostBy["alsa_input.usb-mic"], lostE = sys.lostBy["alsa_input.interface"];
    sys.server = false;
    std::thread([&] {
        lostM("the sound server went away");
        lostE("the sound server went away");
    }).join();
    EXPECT_EQ(audio.waiting(), 0u) << "the notice reaches the capture on the main thread";
    queue.runPending();
    EXPECT_EQ(audio.waiting(), 2u);
    EXPECT_EQ(audio.running(), 2u) << "a waiting capture keeps its key";
    EXPECT_EQ(sys.alive, 0) << "the dead streams are let go";
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "capture \"m\" of source \"alsa_input.usb-mic\" stopped: the sound server went away; "
                       "waiting for the source to come back");
    // Away for a while: one look a second, one timer at a time, nothing more said.
    for (int second = 0; second < 5; ++second) {
        ASSERT_EQ(scheduled(AudioIn::kRetrySeconds), 1u);
        int looks = sys.looks;
        fire(AudioIn::kRetrySeconds);
        EXPECT_EQ(sys.looks, looks + 1);
    }
    EXPECT_EQ(said.size(), 2u);
    EXPECT_EQ(sys.opened.size(), 2u);

    sys.server = true;
    fire(AudioIn::kRetrySeconds);
    EXPECT_EQ(audio.waiting(), 0u);
    EXPECT_EQ(scheduled(AudioIn::kRetrySeconds), 0u) << "nothing left to wait for";
    ASSERT_EQ(sys.opened.size(), 4u);
    EXPECT_EQ(sys.opened[2], std::make_pair(std::string("alsa_input.interface"), 96000.0));
    EXPECT_EQ(sys.opened[3], std::make_pair(std::string("alsa_input.usb-mic"), 48000.0));
    EXPECT_EQ(sys.alive, 2);
    EXPECT_EQ(said.back(), "capture \"m\" resumed on source \"alsa_input.usb-mic\"");
    feed(256, 2);  // the last opened: "m", 2 channels
    queue.runPending();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].first, "m");
    EXPECT_EQ(blocks[0].second.size(), 1368u);

    // A late notice of a stream already replaced changes nothing.
    lostM("late");
    queue.runPending();
    EXPECT_EQ(audio.waiting(), 0u);
    EXPECT_EQ(sys.alive, 2);
}

TEST_F(AudioInTest, ServerWatchedForIsNotLookedForEverySecond) {
    ASSERT_TRUE(audio.start("m", "", 0, 2).contains("result"));
    ASSERT_TRUE(audio.start("e", "alsa_input.interface", 0, 2).contains("result"));
    sys.server = false;
    sys.watches = true;
    sys.lostBy["alsa_input.usb-mic"]("the sound server went away");
    sys.lostBy["alsa_input.interface"]("the sound server went away");
    queue.runPending();
    ASSERT_EQ(audio.waiting(), 2u);
    // The first look finds no server, and the system watches for it: no look after that, however long.
    int looks = sys.looks;
    ASSERT_TRUE(fire(AudioIn::kRetrySeconds));
    EXPECT_EQ(sys.looks, looks + 1);
    EXPECT_EQ(scheduled(AudioIn::kRetrySeconds), 0u) << "the watch replaces the look";
    queue.runPending();
    EXPECT_EQ(sys.looks, looks + 1);
    // Its socket is made, but the server does not answer yet (or it is a stale one): the system cannot tell
    // when it will, so a look a second follows, until it watches again.
    sys.watches = false;
    sys.changed();
    queue.runPending();
    EXPECT_EQ(sys.looks, looks + 2);
    EXPECT_EQ(audio.waiting(), 2u);
    for (int second = 0; second < 3; ++second) {
        ASSERT_EQ(scheduled(AudioIn::kRetrySeconds), 1u);
        fire(AudioIn::kRetrySeconds);
    }
    EXPECT_EQ(sys.looks, looks + 5);
    sys.watches = true;
    fire(AudioIn::kRetrySeconds);
    EXPECT_EQ(scheduled(AudioIn::kRetrySeconds), 0u);
    EXPECT_EQ(said.size(), 2u) << "nothing more said while away";
    // Back: the change the watch reports resumes both at once.
    sys.server = true;
    sys.changed();
    queue.runPending();
    EXPECT_EQ(audio.waiting(), 0u);
    EXPECT_EQ(sys.opened.size(), 4u);
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said[2], "capture \"e\" resumed on source \"alsa_input.interface\"");
    EXPECT_EQ(said[3], "capture \"m\" resumed on source \"alsa_input.usb-mic\"");

    // A server that is there without the source: the watch is for a server, so the source is looked for
    // every second as before (and on the server's reports of its sources).
    auto mic = sys.list[0];
    sys.list.erase(sys.list.begin());
    sys.lostBy["alsa_input.usb-mic"]("the sound server ended the stream (Entity killed)");
    queue.runPending();
    ASSERT_EQ(audio.waiting(), 1u);
    for (int second = 0; second < 3; ++second) {
        ASSERT_EQ(scheduled(AudioIn::kRetrySeconds), 1u);
        fire(AudioIn::kRetrySeconds);
    }
    sys.list.insert(sys.list.begin(), mic);
    fire(AudioIn::kRetrySeconds);
    EXPECT_EQ(audio.waiting(), 0u);
}

TEST_F(AudioInTest, WaitingCaptureFollowsItsSourceByNameAndWakesOnChanges) {
    ASSERT_TRUE(audio.start("m", "", 1, 1).contains("result"));
    sys.lostBy["alsa_input.usb-mic"]("the sound server ended the stream (Entity killed)");
    queue.runPending();
    ASSERT_EQ(audio.waiting(), 1u);
    // Back under another uid with only one channel: channel 1 is not there, so it keeps waiting.
    sys.list[0] = {"alsa_input.usb-mic-2", "USB Mic", "Acme", "M2", 1, 0, 44100};
    ASSERT_TRUE(sys.changed);
    std::thread([&] { sys.changed(); }).join();
    queue.runPending();
    EXPECT_EQ(audio.waiting(), 1u);
    EXPECT_EQ(sys.opened.size(), 1u);
    // Now with both channels: a change wakes it at once, without the timer.
    sys.list[0].inCh = 2;
    sys.changed();
    queue.runPending();
    EXPECT_EQ(audio.waiting(), 0u);
    ASSERT_EQ(sys.opened.size(), 2u);
    EXPECT_EQ(sys.opened[1], std::make_pair(std::string("alsa_input.usb-mic-2"), 48000.0))
        << "opened at the rate the page was told";
    EXPECT_EQ(said.back(), "capture \"m\" resumed on source \"alsa_input.usb-mic-2\" (named \"USB Mic\" like the one it lost)");
    fire(AudioIn::kRetrySeconds);  // the timer set while waiting finds nothing to do
    EXPECT_EQ(scheduled(AudioIn::kRetrySeconds), 0u);
    EXPECT_EQ(sys.opened.size(), 2u);
}

TEST_F(AudioInTest, StoppedOrFailedResumesStayQuiet) {
    ASSERT_TRUE(audio.start("m", "", 0, 1).contains("result"));
    auto lost = sys.lostBy["alsa_input.usb-mic"];
    lost("gone");
    queue.runPending();
    // The source is listed but its stream does not start: it keeps waiting and says nothing more, and
    // tries less often (a server that never starts a stream holds the main thread for its wait each time).
    sys.failWith = AudioSystem::OpenError::DoesNotStart;
    std::vector<int> triedAt;
    for (int second = 1; second <= 40; ++second) {
        ASSERT_EQ(scheduled(AudioIn::kRetrySeconds), 1u);
        int opens = sys.opens, looks = sys.looks;
        fire(AudioIn::kRetrySeconds);
        if (sys.opens > opens) triedAt.push_back(second);
        EXPECT_EQ(sys.looks, looks + 1) << "the server is still looked at every second";
    }
    EXPECT_EQ(triedAt, (std::vector<int>{1, 2, 4, 8, 16, 32})) << "1, 2, 4, 8, then 16 s apart";
    // A change on the server (it came back, a source came) tries at once, backing off or not.
    int opens = sys.opens;
    sys.changed();
    queue.runPending();
    EXPECT_EQ(sys.opens, opens + 1);
    EXPECT_EQ(audio.waiting(), 1u);
    EXPECT_EQ(said.size(), 1u);
    sys.failWith = AudioSystem::OpenError::None;
    audio.stop("m");
    EXPECT_EQ(audio.running(), 0u);
    fire(AudioIn::kRetrySeconds);
    lost("again");
    queue.runPending();
    while (fire(AudioIn::kStallSeconds)) {
    }
    EXPECT_TRUE(sys.opened.size() == 1u && queue.delayed().empty()) << "a stopped capture is not looked for";

    // The owner gone with a look still scheduled.
    {
        FakeAudio other;
        AudioIn gone(other, queue, [](const std::string&) {});
        gone.setOnPcm([](const std::string&, const std::string&) {});
        ASSERT_TRUE(gone.start("k", "", 0, 1).contains("result"));
        other.lostBy["alsa_input.usb-mic"]("gone");
        queue.runPending();
        other.lostBy["alsa_input.usb-mic"]("twice");
    }
    ASSERT_EQ(scheduled(AudioIn::kRetrySeconds), 1u);
    ASSERT_EQ(scheduled(AudioIn::kStallSeconds), 1u);
    while (!queue.delayed().empty()) queue.fireDelayed(0);
    queue.runPending();
}

TEST_F(AudioInTest, SilentStreamCountsAsLost) {
    ASSERT_TRUE(audio.start("m", "", 0, 2).contains("result"));
    // Blocks between the looks: flowing, however many looks pass.
    for (int look = 0; look < 6; ++look) {
        feed(256, 2);
        queue.runPending();
        ASSERT_TRUE(fire(AudioIn::kStallSeconds));
    }
    EXPECT_EQ(audio.waiting(), 0u);
    EXPECT_TRUE(said.empty());
    // Then nothing: lost on the third quiet look (4 to 6 s), said once, and opened anew.
    fire(AudioIn::kStallSeconds);
    fire(AudioIn::kStallSeconds);
    EXPECT_EQ(audio.waiting(), 0u);
    fire(AudioIn::kStallSeconds);
    EXPECT_EQ(audio.waiting(), 1u);
    EXPECT_EQ(sys.alive, 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "capture \"m\" of source \"alsa_input.usb-mic\" stopped: the sound server sent nothing for 4 s "
                       "or more; waiting for the source to come back");
    EXPECT_EQ(scheduled(AudioIn::kStallSeconds), 0u) << "no look while nothing runs";
    fire(AudioIn::kRetrySeconds);
    EXPECT_EQ(audio.waiting(), 0u);
    EXPECT_EQ(sys.opened.size(), 2u);
    EXPECT_EQ(scheduled(AudioIn::kStallSeconds), 1u) << "the new stream is watched";

    // A capture without a page callback delivers nothing by design: never taken for stalled.
    audio.stopAll();
    while (!queue.delayed().empty()) queue.fireDelayed(0);
    audio.setOnPcm(nullptr);
    ASSERT_TRUE(audio.start("q", "", 0, 1).contains("result"));
    EXPECT_EQ(scheduled(AudioIn::kStallSeconds), 0u);
    EXPECT_EQ(audio.waiting(), 0u);
}

TEST_F(AudioInTest, FailedStartsSayTheirCauseOnce) {
    audio.start("a", "unplugged", 0, 1);
    audio.start("b", "", 2, 1);
    sys.failWith = AudioSystem::OpenError::DoesNotStart;
    audio.start("c", "", 0, 1);
    sys.failWith = AudioSystem::OpenError::None;
    sys.server = false;
    audio.start("d", "", 0, 1);
    sys.server = true;
    sys.def = "";
    audio.start("e", "", 0, 1);
    ASSERT_TRUE(audio.start("f", "", 0, 0).contains("error"));
    const std::vector<std::string> want{
        "micStart \"a\" failed: the sound server has no source \"unplugged\"",
        "micStart \"b\" failed: source \"alsa_input.usb-mic\" has 2 channels, channel 3 was asked for",
        "micStart \"c\" failed: the fake refused",
        "micStart \"d\" failed: no fake server",
        "micStart \"e\" failed: the sound server names no default source",
        "micStart \"f\" failed: the sound server names no default source",
    };
    EXPECT_EQ(said, want);
}

namespace {
// A capture whose device thread delivers without pause until the capture is destroyed, as a sound
// server's thread does.
struct ThreadCapture final : AudioCapture {
    std::atomic<bool> stop{false};
    // Lets the test wait for a known amount of sound instead of sleeping.
    std::atomic<long> deliveries{0};
    std::thread thread;
    explicit ThreadCapture(AudioSystem::Deliver deliver, int channels) {
        // The thread owns the delivery function, so that lives as long as the calls to it. The
        // members it reads are initialized before the constructor's body starts it.
        thread = std::thread([this, deliver = std::move(deliver), channels] {
            std::vector<float> frames(100 * static_cast<std::size_t>(channels), 0.5f);
            while (!stop) {
                deliver(frames.data(), 100);
                ++deliveries;
            }
        });
    }
    ~ThreadCapture() override {
        stop = true;
        // The join guarantees that no delivery is under way once the capture is destroyed, so its
        // owner may then free the buffers that delivery used.
        thread.join();
    }
};

struct ThreadAudio final : AudioSystem {
    std::atomic<ThreadCapture*> last{nullptr};
    bool available() override { return true; }
    std::vector<AudioDevice> devices() override { return {{"mic", "Mic", "", "", 2, 0, 48000}}; }
    std::string defaultInput() override { return "mic"; }
    std::unique_ptr<AudioCapture> open(const AudioDevice& d, double, Deliver deliver, Lost, OpenError&,
                                       std::string&) override {
        auto c = std::make_unique<ThreadCapture>(std::move(deliver), d.inCh);
        last = c.get();
        return c;
    }
};
}  // namespace

TEST(AudioInTeardown, StopWhileTheDeviceThreadDelivers) {
    // Under the sanitizers this shows any use of the tap's buffers after stop has returned.
    ThreadAudio sys;
    ManualMainQueue queue;
    std::size_t delivered = 0;
    {
        AudioIn audio(sys, queue, [](const std::string&) {});
        audio.setOnPcm([&](const std::string&, const std::string&) { ++delivered; });
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(audio.start("k", "", 0, 2).contains("result"));
            while (sys.last.load()->deliveries < 20) std::this_thread::yield();
            if (round % 2) audio.stop("k");  // the other rounds end by the next start of the same key
        }
        ASSERT_TRUE(audio.start("k", "", 0, 2).contains("result"));
        while (sys.last.load()->deliveries < 20) std::this_thread::yield();
        queue.runPending();
        std::size_t atStop = delivered;
        EXPECT_GT(atStop, 0u) << "the running capture delivers";
        while (sys.last.load()->deliveries < 40) std::this_thread::yield();   // more blocks queued
        audio.stopAll();
        queue.runPending();
        EXPECT_EQ(delivered, atStop) << "blocks queued before stop are dropped";
    }
    queue.runPending();
}
