/*
 * Lists the sound inputs and streams chosen channels of them to a callback as base64 text of
 * 16-bit PCM blocks. A start call builds a tap and opens a capture for it; frames then arrive on
 * the sound system's thread, where they are converted and cut, and each full block is posted to
 * the main queue, which runs the callback. The map of taps has no lock, so start and stop belong
 * on the main thread. A tap copies the callback when it starts, so the callback has to be set
 * before.
 */
#include "services/audio_in.h"

#include <algorithm>
#include <cmath>

#include "bridge/base64.h"

namespace orvell {

std::int16_t pcmSample(float s) {
    // Clamping lets not-a-number through, since comparisons with it are false, and converting it
    // to an integer is undefined.
    if (std::isnan(s)) s = 1.0f;
    s = std::clamp(s, -1.0f, 1.0f);
    return static_cast<std::int16_t>(s * 32767.0f);
}

Reblocker::Reblocker(int totalChannels, int ch0, int n) : total_(totalChannels), ch0_(ch0), n_(n) {
    pending_.reserve(kPcmBlockFrames * static_cast<std::size_t>(n_) * 2);
}

void Reblocker::push(const float* frames, std::size_t frameCount, const std::function<void(const Bytes&)>& block) {
    const std::size_t blockBytes = kPcmBlockFrames * static_cast<std::size_t>(n_) * 2;
    for (std::size_t f = 0; f < frameCount; ++f) {
        const float* frame = frames + f * static_cast<std::size_t>(total_);
        for (int j = 0; j < n_; ++j) {
            int channel = ch0_ + j;
            std::int16_t v = channel < total_ ? pcmSample(frame[channel]) : 0;
            // Unsigned, so that the shift gives the plain high byte: -2 becomes 0xFFFE and is
            // stored as FE, FF.
            auto u = static_cast<std::uint16_t>(v);
            pending_.push_back(static_cast<std::uint8_t>(u & 0xFF));
            pending_.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        // Equality is enough: a frame adds 2 * n bytes and a block is 256 times that, so the size
        // cannot step over it. Of 300 frames, 256 leave as a block and 44 wait for the next push.
        if (pending_.size() == blockBytes) {
            block(pending_);
            pending_.clear();
        }
    }
}

struct AudioIn::Tap {
    std::string key;
    PcmCallback out;
    Reblocker reblocker;
    // Main thread only: set by stop, so blocks already queued are dropped too.
    bool stopped = false;
    // Declared last, so destroyed first: delivery ends before the re-blocker it writes to goes
    // away.
    std::unique_ptr<AudioCapture> capture;
    Tap(std::string k, PcmCallback o, int total, int ch0, int n)
        : key(std::move(k)), out(std::move(o)), reblocker(total, ch0, n) {}
};

AudioIn::~AudioIn() { stopAll(); }

nlohmann::json AudioIn::list() {
    nlohmann::json records = nlohmann::json::array();
    if (!system_.available()) return records;
    std::string def = system_.defaultInput();
    for (const auto& d : system_.devices()) {
        if (d.inCh <= 0) continue;
        records.push_back({{"uid", d.uid}, {"name", d.name}, {"mfr", d.mfr}, {"model", d.model}, {"inCh", d.inCh},
                           {"outCh", d.outCh}, {"rate", d.rate}, {"def", !def.empty() && d.uid == def}});
    }
    return records;
}

nlohmann::json AudioIn::start(const std::string& key, const std::string& uid, std::int64_t ch0, std::int64_t n) {
    auto fail = [](const std::string& text) { return nlohmann::json{{"error", text}}; };
    // Comes before the checks, so a start that fails still leaves the key stopped.
    stop(key);
    ch0 = std::max<std::int64_t>(ch0, 0);  // the bridge already makes it so; other callers get the same rule
    if (!system_.available()) return fail("소리 부품을 못 찾았어요");
    auto devices = system_.devices();
    const AudioDevice* device = nullptr;
    std::string wanted = uid.empty() ? system_.defaultInput() : uid;
    for (const auto& d : devices)
        if (!wanted.empty() && d.uid == wanted) {
            device = &d;
            break;
        }
    if (!device) return fail(uid.empty() ? "입력 장치가 없어요" : "그 장치가 지금 연결돼 있지 않아요");
    std::int64_t total = device->inCh;
    if (total <= 0) return fail("이 장치에는 입력이 없어요");
    if (ch0 >= total) {
        // The page may send any number ("ch": 1e19 arrives clamped to the largest integer): count the
        // channel in unsigned arithmetic, where one more never overflows.
        std::uint64_t channel = static_cast<std::uint64_t>(ch0) + 1;
        return fail("이 장치는 " + std::to_string(total) + "채널까지예요 (" + std::to_string(channel) + "번 채널 없음)");
    }
    double rate = device->rate > 0 ? device->rate : 48000.0;
    // At least one channel and none past the last: with 8 in total, ch0 6 and n 4 give 2, and n 0
    // gives 1.
    int count = static_cast<int>(std::max<std::int64_t>(1, std::min(total - ch0, n)));

    auto tap = std::make_shared<Tap>(key, onPcm_, static_cast<int>(total), static_cast<int>(ch0), count);
    std::weak_ptr<Tap> weak = tap;
    MainQueue* queue = &queue_;
    // The handler gets no owning pointer, which could keep the tap alive through its own capture;
    // the raw one holds because stop ends the capture before it lets go of the tap.
    Tap* raw = tap.get();
    // On the sound system's thread: only this tap's re-blocker is touched there.
    auto deliver = [raw, weak, queue](const float* frames, std::size_t frameCount) {
        raw->reblocker.push(frames, frameCount, [&](const Bytes& block) {
            if (!raw->out) return;
            queue->post([weak, text = base64Encode(block)] {
                auto t = weak.lock();
                if (t && !t->stopped && t->out) t->out(t->key, text);
            });
        });
    };
    AudioSystem::OpenError error = AudioSystem::OpenError::None;
    // Frames may arrive before this returns; the handler needs only the tap, which is complete but
    // for its capture.
    tap->capture = system_.open(*device, rate, deliver, error);
    if (!tap->capture) {
        switch (error) {
            case AudioSystem::OpenError::NoServer: return fail("소리 부품을 못 찾았어요");
            case AudioSystem::OpenError::CannotCreate: return fail("소리 부품을 못 만들었어요");
            case AudioSystem::OpenError::CannotConnect: return fail("장치를 열지 못했어요");
            case AudioSystem::OpenError::FormatRefused: return fail("입력 형식을 못 맞췄어요");
            default:
                return fail("입력을 시작하지 못했어요 (시스템 설정 › 개인정보 보호 › 마이크 에서 Orvell를 켜 주세요)");
        }
    }
    taps_[key] = tap;
    return {{"result", {{"rate", rate}, {"n", count}, {"total", total}, {"name", device->name}}}};
}

void AudioIn::stop(const std::string& key) {
    auto it = taps_.find(key);
    if (it == taps_.end()) return;
    auto tap = it->second;
    taps_.erase(it);
    // The capture's destructor returns only when its thread no longer delivers; then the buffers can go.
    tap->capture.reset();
    tap->stopped = true;
}

void AudioIn::stopAll() {
    // Keys are copied first because stop erases from the map being walked.
    std::vector<std::string> keys;
    for (const auto& [k, t] : taps_) keys.push_back(k);
    for (const auto& k : keys) stop(k);
}

}  // namespace orvell
