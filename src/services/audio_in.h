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
    // A running capture's stream ended without being asked to (the server went away, the source was
    // removed, the stream failed): called at most once per capture, on the system's own thread, with what
    // happened in words for standard error. The capture delivers nothing more; destroying it is still safe.
    using Lost = std::function<void(const std::string& why)>;
    // Sources came or went, or a server is there again: any thread, as often as it happens.
    using Changed = std::function<void()>;
    virtual bool available() = 0;
    virtual std::vector<AudioDevice> devices() = 0;  // in the system's order
    virtual std::string defaultInput() = 0;          // uid, or empty when there is none
    // On failure `cause` says, in words for standard error, what failed on this platform.
    virtual std::unique_ptr<AudioCapture> open(const AudioDevice& device, double rate, Deliver deliver, Lost lost,
                                               OpenError& error, std::string& cause) = 0;
    // Why the last available() gave false, in words for standard error.
    virtual std::string unavailableCause() { return "no sound server is running"; }
    // Set once, before anything else is called; a system that cannot tell never calls it.
    virtual void watch(Changed changed) { (void)changed; }
    // Asked after available() gave false: true when the system will report (through `watch`) the moment
    // a server may be back, as a watch on the server's socket does. False where it cannot (a network
    // address, a folder that is not there yet): then whoever waits for a server looks for one.
    virtual bool watchesForServer() { return false; }
};

inline constexpr std::size_t kPcmBlockFrames = 256;

// The source a capture that lost `wanted` resumes on: the one with its uid, else the first with its name
// (a server that came back may name its sources anew); either must still have the capture's first channel.
// None (-1): the capture keeps waiting.
int resumeSource(const std::vector<AudioDevice>& devices, const AudioDevice& wanted, int ch0);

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

// A capture whose stream ends without the page asking keeps its key, source and channels and waits: it
// looks for its source whenever the system says something changed and once a second besides (but while
// the server is away and the system watches for its return), resumes on it
// with a new stream, and the page's blocks go on under the same key. A stream that stays silent for seconds
// is taken for lost the same way. Losing and resuming are each said once on standard error; so is the
// cause of every failed start.
class AudioIn final : public AudioPort {
public:
    using Say = std::function<void(const std::string& line)>;
    static constexpr double kRetrySeconds = 1.0;
    // A running capture that gets no block across kQuietLooks looks this far apart (4 to 6 s) counts as
    // lost: a server can stall a stream without ending it (PipeWire when WirePlumber restarts).
    static constexpr double kStallSeconds = 2.0;
    static constexpr int kQuietLooks = 3;
    AudioIn(AudioSystem& system, MainQueue& queue, Say say = {});
    ~AudioIn() override;

    nlohmann::json list() override;
    nlohmann::json start(const std::string& key, const std::string& uid, std::int64_t ch0, std::int64_t n) override;
    void stop(const std::string& key) override;
    void stopAll() override;
    void setOnPcm(PcmCallback callback) override { onPcm_ = std::move(callback); }
    std::size_t running() const { return taps_.size(); }
    std::size_t waiting() const;

    struct Tap;

private:
    bool open(const std::shared_ptr<Tap>& tap, const AudioDevice& device, AudioSystem::OpenError& error,
              std::string& cause);
    void lost(const std::shared_ptr<Tap>& tap, const std::string& why);
    void resumeWaiting(bool tick);
    void scheduleRetry();
    void scheduleStallLook();
    void lookForStalls();

    AudioSystem& system_;
    MainQueue& queue_;
    Say say_;
    PcmCallback onPcm_;
    std::map<std::string, std::shared_ptr<Tap>> taps_;
    bool retryScheduled_ = false;
    bool stallLookScheduled_ = false;
    // Tasks posted by the system's threads and timers hold this weakly: they do nothing once we are gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace orvell
