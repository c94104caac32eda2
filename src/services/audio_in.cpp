#include "services/audio_in.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

int resumeSource(const std::vector<AudioDevice>& devices, const AudioDevice& wanted, int ch0) {
    auto fits = [&](const AudioDevice& d) { return d.inCh > ch0; };
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].uid == wanted.uid) return fits(devices[i]) ? static_cast<int>(i) : -1;
    if (wanted.name.empty()) return -1;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].name == wanted.name && fits(devices[i])) return static_cast<int>(i);
    return -1;
}

namespace {
void sayOnStandardError(const std::string& line) {
    std::fprintf(stderr, "orvell: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }
}  // namespace

struct AudioIn::Tap {
    std::string key;
    PcmCallback out;
    AudioDevice device;  // the source as it was chosen: a lost capture looks for it by uid, then by name
    int ch0, n;
    double rate;         // what the page was told; a resumed stream is opened at the same rate
    // Main thread only: set by stop, so blocks already queued are dropped too.
    bool stopped = false;
    bool waiting = false;
    // Which stream a notice from the system's thread is about: one more for every stream opened.
    std::uint64_t generation = 0;
    // While waiting: streams refused in a row, and looks of the timer still to let pass before the next
    // try (a server that never starts a stream costs the main thread its wait on every try).
    int refused = 0;
    int skip = 0;
    // Main thread: blocks handed to the page, their count at the last stall look, looks without one.
    std::uint64_t blocks = 0;
    std::uint64_t seen = 0;
    int quiet = 0;
    std::unique_ptr<AudioCapture> capture;
    Tap(std::string k, PcmCallback o, AudioDevice d, int c, int count, double r)
        : key(std::move(k)), out(std::move(o)), device(std::move(d)), ch0(c), n(count), rate(r) {}
};

AudioIn::AudioIn(AudioSystem& system, MainQueue& queue, Say say)
    : system_(system), queue_(queue), say_(say ? std::move(say) : Say(sayOnStandardError)) {
    std::weak_ptr<int> alive = alive_;
    MainQueue* q = &queue_;
    system_.watch([this, alive, q] {
        q->post([this, alive] {
            if (!alive.expired()) resumeWaiting(false);
        });
    });
}

AudioIn::~AudioIn() { stopAll(); }

std::size_t AudioIn::waiting() const {
    std::size_t count = 0;
    for (const auto& [k, t] : taps_) count += t->waiting ? 1 : 0;
    return count;
}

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
    // The page gets the texts it always got; standard error says what failed here, once per start.
    auto fail = [&](const std::string& text, const std::string& cause) {
        say_("micStart " + inQuotes(key) + " failed: " + cause);
        return nlohmann::json{{"error", text}};
    };
    stop(key);
    ch0 = std::max<std::int64_t>(ch0, 0);  // the bridge already makes it so; other callers get the same rule
    if (!system_.available()) return fail("소리 부품을 못 찾았어요", system_.unavailableCause());
    auto devices = system_.devices();
    const AudioDevice* device = nullptr;
    std::string wanted = uid.empty() ? system_.defaultInput() : uid;
    for (const auto& d : devices)
        if (!wanted.empty() && d.uid == wanted) {
            device = &d;
            break;
        }
    if (!device) {
        if (!uid.empty())
            return fail("그 장치가 지금 연결돼 있지 않아요", "the sound server has no source " + inQuotes(uid));
        return fail("입력 장치가 없어요", wanted.empty() ? "the sound server names no default source"
                                                    : "the default source " + inQuotes(wanted) + " is not an input");
    }
    std::int64_t total = device->inCh;
    if (total <= 0) return fail("이 장치에는 입력이 없어요", "source " + inQuotes(device->uid) + " has no input channels");
    if (ch0 >= total) {
        // The page may send any number ("ch": 1e19 arrives clamped to the largest integer): count the
        // channel in unsigned arithmetic, where one more never overflows.
        std::uint64_t channel = static_cast<std::uint64_t>(ch0) + 1;
        return fail("이 장치는 " + std::to_string(total) + "채널까지예요 (" + std::to_string(channel) + "번 채널 없음)",
                    "source " + inQuotes(device->uid) + " has " + std::to_string(total) + " channels, channel " +
                        std::to_string(channel) + " was asked for");
    }
    double rate = device->rate > 0 ? device->rate : 48000.0;
    int count = static_cast<int>(std::max<std::int64_t>(1, std::min(total - ch0, n)));

    auto tap = std::make_shared<Tap>(key, onPcm_, *device, static_cast<int>(ch0), count, rate);
    AudioSystem::OpenError error = AudioSystem::OpenError::None;
    std::string cause;
    if (!open(tap, *device, error, cause)) {
        if (cause.empty()) cause = "the sound server did not open source " + inQuotes(device->uid);
        switch (error) {
            case AudioSystem::OpenError::NoServer: return fail("소리 부품을 못 찾았어요", cause);
            case AudioSystem::OpenError::CannotCreate: return fail("소리 부품을 못 만들었어요", cause);
            case AudioSystem::OpenError::CannotConnect: return fail("장치를 열지 못했어요", cause);
            case AudioSystem::OpenError::FormatRefused: return fail("입력 형식을 못 맞췄어요", cause);
            default:
                return fail("입력을 시작하지 못했어요 (시스템 설정 › 개인정보 보호 › 마이크 에서 Orvell를 켜 주세요)",
                            cause);
        }
    }
    taps_[key] = tap;
    return {{"result", {{"rate", rate}, {"n", count}, {"total", total}, {"name", device->name}}}};
}

bool AudioIn::open(const std::shared_ptr<Tap>& tap, const AudioDevice& device, AudioSystem::OpenError& error,
                   std::string& cause) {
    std::uint64_t generation = ++tap->generation;
    std::weak_ptr<Tap> weak = tap;
    MainQueue* queue = &queue_;
    // Each stream has its own re-blocker, touched only on the system's thread: a resumed stream starts a
    // fresh block, and a source that came back with another channel count is read with that count.
    auto reblocker = std::make_shared<Reblocker>(device.inCh, tap->ch0, tap->n);
    bool hasOut = static_cast<bool>(tap->out);
    auto deliver = [reblocker, weak, queue, hasOut](const float* frames, std::size_t frameCount) {
        reblocker->push(frames, frameCount, [&](const Bytes& block) {
            if (!hasOut) return;
            queue->post([weak, text = base64Encode(block)] {
                auto t = weak.lock();
                if (!t || t->stopped || !t->out) return;
                ++t->blocks;
                t->out(t->key, text);
            });
        });
    };
    std::weak_ptr<int> alive = alive_;
    auto onLost = [this, alive, weak, queue, generation](const std::string& why) {
        queue->post([this, alive, weak, generation, why] {
            auto t = weak.lock();
            if (alive.expired() || !t || t->stopped || t->generation != generation) return;
            lost(t, why);
        });
    };
    tap->capture = system_.open(device, tap->rate, deliver, onLost, error, cause);
    if (!tap->capture) return false;
    tap->seen = tap->blocks;
    tap->quiet = 0;
    if (hasOut) scheduleStallLook();
    return true;
}

void AudioIn::scheduleStallLook() {
    if (stallLookScheduled_) return;
    stallLookScheduled_ = true;
    std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kStallSeconds, [this, alive] {
        if (alive.expired()) return;
        stallLookScheduled_ = false;
        lookForStalls();
    });
}

void AudioIn::lookForStalls() {
    std::vector<std::shared_ptr<Tap>> stalled;
    bool watching = false;
    for (const auto& [k, t] : taps_) {
        if (t->waiting || !t->out) continue;
        if (t->blocks != t->seen) {
            t->seen = t->blocks;
            t->quiet = 0;
        } else if (++t->quiet >= kQuietLooks) {
            stalled.push_back(t);
            continue;
        }
        watching = true;
    }
    for (const auto& t : stalled)
        lost(t, "the sound server sent nothing for " + std::to_string(static_cast<int>(kStallSeconds * (kQuietLooks - 1))) +
                    " s or more");
    if (watching) scheduleStallLook();
}

void AudioIn::lost(const std::shared_ptr<Tap>& tap, const std::string& why) {
    if (tap->waiting) return;
    // The stream is over; its destructor still waits for the system's thread to let go of it.
    tap->capture.reset();
    tap->waiting = true;
    tap->refused = 0;
    tap->skip = 0;
    say_("capture " + inQuotes(tap->key) + " of source " + inQuotes(tap->device.uid) + " stopped: " + why +
         "; waiting for the source to come back");
    scheduleRetry();
}

void AudioIn::scheduleRetry() {
    if (retryScheduled_) return;
    retryScheduled_ = true;
    std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kRetrySeconds, [this, alive] {
        if (alive.expired()) return;
        retryScheduled_ = false;
        resumeWaiting(true);
    });
}

void AudioIn::resumeWaiting(bool tick) {
    bool any = false;
    std::vector<std::shared_ptr<Tap>> due;
    for (const auto& [k, t] : taps_) {
        if (!t->waiting) continue;
        any = true;
        if (tick && t->skip > 0) {
            --t->skip;
            continue;
        }
        due.push_back(t);
    }
    if (!any) return;
    // While the server is away this is one failed connection attempt, and nothing else: a second later
    // again where the system cannot watch for the server's return, else when the system reports a change
    // (its socket made again). A server found again reports its sources, which wakes every waiting
    // capture at once, those that were backing off too.
    bool server = system_.available();
    if (server && !due.empty()) {
        auto devices = system_.devices();
        for (const auto& tap : due) {
            int index = resumeSource(devices, tap->device, tap->ch0);
            if (index < 0) continue;
            const AudioDevice& device = devices[static_cast<std::size_t>(index)];
            AudioSystem::OpenError error = AudioSystem::OpenError::None;
            std::string cause;
            if (!open(tap, device, error, cause)) {
                // Still waiting. The source is there but its stream was refused: try again after 1, 2, 4,
                // 8, then every 16 s.
                tap->skip = (1 << std::min(tap->refused, 4)) - 1;
                ++tap->refused;
                continue;
            }
            tap->waiting = false;
            say_("capture " + inQuotes(tap->key) + " resumed on source " + inQuotes(device.uid) +
                 (device.uid == tap->device.uid ? "" : " (named " + inQuotes(device.name) + " like the one it lost)"));
        }
    }
    if (!server && system_.watchesForServer()) return;
    for (const auto& [k, t] : taps_)
        if (t->waiting) scheduleRetry();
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
