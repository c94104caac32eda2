#pragma once
// Audio inputs: the catalogue of input devices, and captures of chosen channels streamed to the page as
// 16-bit PCM in blocks of 256 frames. The sound system underneath (PulseAudio/PipeWire, or a fake in tests)
// is reached through AudioSystem.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/main_queue.h"
#include "bridge/ports.h"

namespace orvell {

struct AudioDevice {
    std::string uid, name, mfr, model;
    int inCh = 0;
    int outCh = 0;
    double rate = 0;  // 0 when unknown
};

// A running capture; destroying it stops it, and no delivery runs once the destructor has returned.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    enum class OpenError { None, NoServer, CannotCreate, CannotConnect, FormatRefused, DoesNotStart };
    // Interleaved float frames of all the device's input channels, on the system's own thread.
    using Deliver = std::function<void(const float* frames, std::size_t frameCount)>;
    virtual bool available() = 0;
    virtual std::vector<AudioDevice> devices() = 0;  // in the system's order
    virtual std::string defaultInput() = 0;          // uid, or empty when there is none
    virtual std::unique_ptr<AudioCapture> open(const AudioDevice& device, double rate, Deliver deliver,
                                               OpenError& error) = 0;
};

inline constexpr std::size_t kPcmBlockFrames = 256;

// Limit to -1..1 (not-a-number counts as 1), times 32767, cut toward zero: -32768 never appears.
std::int16_t pcmSample(float s);

// Collects the chosen channels of whatever the system delivers and hands out blocks of exactly 256 frames
// of interleaved signed 16-bit little-endian samples: no gap, no overlap.
class Reblocker {
public:
    Reblocker(int totalChannels, int ch0, int n);
    void push(const float* frames, std::size_t frameCount, const std::function<void(const Bytes&)>& block);

private:
    int total_, ch0_, n_;
    Bytes pending_;  // converted samples of the frames not yet in a block
};

class AudioIn final : public AudioPort {
public:
    AudioIn(AudioSystem& system, MainQueue& queue) : system_(system), queue_(queue) {}
    ~AudioIn() override;

    nlohmann::json list() override;
    nlohmann::json start(const std::string& key, const std::string& uid, std::int64_t ch0, std::int64_t n) override;
    void stop(const std::string& key) override;
    void stopAll() override;
    void setOnPcm(PcmCallback callback) override { onPcm_ = std::move(callback); }
    std::size_t running() const { return taps_.size(); }

    struct Tap;

private:
    AudioSystem& system_;
    MainQueue& queue_;
    PcmCallback onPcm_;
    std::map<std::string, std::shared_ptr<Tap>> taps_;
};

}  // namespace orvell
