#pragma once
// The sound system on the PulseAudio client API (served by PulseAudio or by PipeWire's pulse server).
// Input devices are the non-monitor sources; uid = source name, name = description, mfr/model = the
// device.vendor.name/device.product.name properties, outCh = channels of a sink on the same card.
// Never starts a server of its own. A server that went away is watched for at its socket (server_watch.h).
#include <pulse/pulseaudio.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/pulse/server_watch.h"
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
    bool watchesForServer() override;

private:
    bool connect();
    void tellChanged();
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self) noexcept;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string cause_;  // why the last connection failed (main thread)
    // The socket of the server last connected to (main thread), watched while that server is away.
    std::string socket_;
    std::unique_ptr<ServerSocketWatch> serverWatch_;  // under the mainloop's lock
    std::mutex watchMutex_;
    Changed changed_;
};

}  // namespace orvell
