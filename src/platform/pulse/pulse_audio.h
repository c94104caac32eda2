#pragma once
// The sound system on the PulseAudio client API (served by PulseAudio or by PipeWire's pulse server).
// Input devices are the non-monitor sources; uid = source name, name = description, mfr/model = the
// device.vendor.name/device.product.name properties, outCh = channels of a sink on the same card.
// Never starts a server of its own.
#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>

#include "services/audio_in.h"

namespace orvell {

class PulseAudioSystem final : public AudioSystem {
public:
    PulseAudioSystem() = default;
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    bool available() override;
    std::vector<AudioDevice> devices() override;
    std::string defaultInput() override;
    std::unique_ptr<AudioCapture> open(const AudioDevice& device, double rate, Deliver deliver, Lost lost,
                                       OpenError& error, std::string& cause) override;
    std::string unavailableCause() override;
    void watch(Changed changed) override;

private:
    bool connect();
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self) noexcept;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string cause_;  // why the last connection failed (main thread)
    std::mutex watchMutex_;
    Changed changed_;
};

}  // namespace orvell
