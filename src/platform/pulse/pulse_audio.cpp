/*
 * Lists PulseAudio input devices and opens capture streams on them, with one threaded mainloop and
 * one context shared by all calls. Public calls go through connect() first; requests are then
 * issued under the mainloop lock, and the caller sleeps in runOperation() or waitFor() until a
 * callback on the loop thread signals. Captured samples go from the loop thread through
 * PulseCapture::onRead to the caller's deliver function. A capture keeps a raw pointer to the
 * mainloop, so it has to be destroyed before the system that opened it.
 */
#include "platform/pulse/pulse_audio.h"

#include <pulse/rtclock.h>

#include <chrono>
#include <map>

#include "bridge/text_repair.h"

namespace orvell {

namespace {
constexpr int kConnectWaitMs = 2000;
constexpr int kStartWaitMs = 3000;

// Holds the mainloop lock for a scope.
struct Locked {
    pa_threaded_mainloop* loop;
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
};

// Waits (lock held) until `done` or the time runs out; the mainloop signals on every state change.
template <typename Done>
bool waitFor(pa_threaded_mainloop* loop, Done done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Woken by signals from the callbacks; a timer event below makes sure we look again.
        pa_threaded_mainloop_wait(loop);
    }
    return true;
}

// Changes no state: it only makes a sleeping waitFor() test its condition and its deadline again.
void wake(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Waits, with the lock held, until the operation is no longer running, then releases the reference
// to it. The callbacks of the operation must signal the loop, or the sleeper has nothing to wake
// it. A null operation means the request could not be issued; the caller's results then simply
// stay empty.
void runOperation(pa_threaded_mainloop* loop, pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
}

std::string prop(pa_proplist* list, const char* key) {
    const char* v = list ? pa_proplist_gets(list, key) : nullptr;
    return v ? v : "";
}

// Collects what the query callbacks report. It lives on the caller's stack, which works because
// runOperation() does not return while the operation is still running. devices and cards are
// parallel: entry k of both describes the same source.
struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<AudioDevice> devices;
    std::vector<std::uint32_t> cards;
    std::map<std::uint32_t, int> sinkChannelsByCard;
    std::string defaultSource;
};

// Owns one recording stream from construction on, so destroying the capture is also the cleanup
// for an open() that fails halfway.
class PulseCapture final : public AudioCapture {
public:
    PulseCapture(pa_threaded_mainloop* loop, pa_stream* stream, int channels, AudioSystem::Deliver deliver)
        : loop_(loop), stream_(stream), channels_(channels), deliver_(std::move(deliver)) {}
    ~PulseCapture() override {
        // With the lock held no read callback runs; after this nothing of this capture is called again.
        Locked lock(loop_);
        // The callbacks are detached before disconnecting because the read callback holds a raw
        // pointer to this object, and the server connection may keep the stream itself alive for a
        // while after the unref.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    // Runs on the mainloop thread with its lock held, so deliver_ should return quickly and must
    // not destroy the capture, whose destructor takes that lock. The loop empties the stream, as
    // several fragments may be waiting.
    static void onRead(pa_stream* s, size_t, void* self) noexcept {
        auto* c = static_cast<PulseCapture*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            // Zero bytes means the buffer is empty, and then there is nothing to drop.
            if (bytes == 0) return;
            // Null data with a nonzero size is a hole in the recording: nothing is delivered for
            // it, but it still has to be dropped to move on.
            if (data) {
                // A frame is one float per channel: 2048 bytes of stereo are 2048 / (4 * 2) = 256
                // frames.
                std::size_t frames = bytes / (sizeof(float) * static_cast<std::size_t>(c->channels_));
                // An exception may not leave this noexcept function or unwind through the C
                // library, so a failing receiver loses that block and the stream goes on.
                try {
                    if (frames) c->deliver_(static_cast<const float*>(data), frames);
                } catch (...) {
                }
            }
            // The peeked memory is valid only until this call, so deliver_ must copy whatever it
            // wants to keep.
            pa_stream_drop(s);
        }
    }

private:
    pa_threaded_mainloop* loop_;
    pa_stream* stream_;
    int channels_;
    AudioSystem::Deliver deliver_;
};

void onStreamState(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
}  // namespace

PulseAudioSystem::~PulseAudioSystem() {
    // Stopping joins the loop thread, so no callback can run while the context is taken down. This
    // must be done without holding the lock, and the loop is freed last because the context uses
    // its API.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
}

// Returns true with a ready context, reusing the current one if it still is. Otherwise it replaces
// a lost or failed context on the same mainloop, so a restarted server is picked up by the next
// call.
bool PulseAudioSystem::connect() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    if (!loop_) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return false;
    }
    Locked lock(loop_);
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvell");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvell", props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_state_callback(context_, signalLoop, loop_);
    // Never start a sound server of our own.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // A timer wakes the wait in case the server never answers.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectWaitMs * 1000ULL, wake, loop_);
    bool ready = waitFor(loop_, [&] {
        auto s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, kConnectWaitMs);
    if (timer) api->time_free(timer);
    // The wait also ends when the context fails, for example on a refused connection, so the state
    // has to be checked once more.
    return ready && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseAudioSystem::available() { return connect(); }

std::vector<AudioDevice> PulseAudioSystem::devices() {
    if (!connect()) return {};
    Locked lock(loop_);
    Listing l{loop_, {}, {}, {}, {}};
    runOperation(loop_, pa_context_get_source_info_list(context_, [](pa_context*, const pa_source_info* i, int eol, void* d) {
        auto* l = static_cast<Listing*>(d);
        // The list ends with an extra call that carries no entry; that one wakes runOperation().
        if (eol || !i) {
            pa_threaded_mainloop_signal(l->loop, 0);
            return;
        }
        // Monitor sources play back what a sink outputs and are not inputs. Skipping them before
        // both push_backs keeps devices and cards aligned.
        if (i->monitor_of_sink != PA_INVALID_INDEX) return;
        AudioDevice dev;
        dev.uid = i->name ? i->name : "";
        // Descriptions and properties come from drivers and other clients: text for the page, whatever
        // bytes they hold. The name (uid) is checked by the server and is needed unchanged to open.
        dev.name = repairUtf8(i->description ? i->description : "");
        dev.mfr = repairUtf8(prop(i->proplist, "device.vendor.name"));
        dev.model = repairUtf8(prop(i->proplist, "device.product.name"));
        dev.inCh = i->sample_spec.channels;
        dev.rate = i->sample_spec.rate;
        l->devices.push_back(dev);
        l->cards.push_back(i->card);
    }, &l));
    runOperation(loop_, pa_context_get_sink_info_list(context_, [](pa_context*, const pa_sink_info* i, int eol, void* d) {
        auto* l = static_cast<Listing*>(d);
        if (eol || !i) {
            pa_threaded_mainloop_signal(l->loop, 0);
            return;
        }
        // The first sink listed for a card wins: if card 3 has sinks with 2 and then 6 channels,
        // its sources get outCh 2.
        if (i->card != PA_INVALID_INDEX && !l->sinkChannelsByCard.count(i->card))
            l->sinkChannelsByCard[i->card] = i->sample_spec.channels;
    }, &l));
    for (std::size_t k = 0; k < l.devices.size(); ++k) {
        auto it = l.sinkChannelsByCard.find(l.cards[k]);
        // A source without a card, or whose card has no sink, gets 0 output channels.
        l.devices[k].outCh = l.cards[k] != PA_INVALID_INDEX && it != l.sinkChannelsByCard.end() ? it->second : 0;
    }
    return l.devices;
}

std::string PulseAudioSystem::defaultInput() {
    if (!connect()) return "";
    Locked lock(loop_);
    Listing l{loop_, {}, {}, {}, {}};
    runOperation(loop_, pa_context_get_server_info(context_, [](pa_context*, const pa_server_info* i, void* d) {
        auto* l = static_cast<Listing*>(d);
        // The name goes out unchanged so that it can be compared with a device's uid; it stays
        // empty when the server names no default.
        if (i && i->default_source_name) l->defaultSource = i->default_source_name;
        pa_threaded_mainloop_signal(l->loop, 0);
    }, &l));
    return l.defaultSource;
}

std::unique_ptr<AudioCapture> PulseAudioSystem::open(const AudioDevice& device, double rate, Deliver deliver,
                                                      OpenError& error) {
    if (!connect()) {
        error = OpenError::NoServer;
        return nullptr;
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(device.inCh)};
    // Also turns away a channel count of 0, which onRead would otherwise divide by.
    if (!pa_sample_spec_valid(&spec)) {
        error = OpenError::FormatRefused;
        return nullptr;
    }
    Locked lock(loop_);
    // Channel i of the stream is channel i of the device: a map for any count, and no remapping by name.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(context_, "Orvell capture", &spec, &map);
    if (!stream) {
        error = OpenError::CannotCreate;
        return nullptr;
    }
    // The capture owns the stream from here. The read callback gets its heap address, which stays
    // the same when the unique_ptr is returned.
    auto capture = std::make_unique<PulseCapture>(loop_, stream, device.inCh, std::move(deliver));
    pa_stream_set_state_callback(stream, onStreamState, loop_);
    pa_stream_set_read_callback(stream, &PulseCapture::onRead, capture.get());
    // 256-frame fragments, and latency adjusted to them: otherwise data comes in seconds-long bursts.
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server; tlength, prebuf and minreq matter only for
    // playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // In bytes: 256 frames of stereo floats are 256 * 4 * 2 = 2048.
    attr.fragsize = static_cast<std::uint32_t>(kPcmBlockFrames * sizeof(float) * static_cast<std::size_t>(device.inCh));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // A device that goes away ends its capture: the server must not carry it over to another device
    // (the page would get some other microphone under the chosen device's name).
    if (pa_stream_connect_record(stream, device.uid.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS |
                                                                PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_DONT_MOVE)) < 0) {
        error = pa_context_errno(context_) == PA_ERR_NOTSUPPORTED ? OpenError::FormatRefused : OpenError::CannotConnect;
        // The capture's destructor takes the lock itself, so it is released around reset() and
        // taken again for the Locked guard to release on return.
        pa_threaded_mainloop_unlock(loop_);
        capture.reset();
        pa_threaded_mainloop_lock(loop_);
        return nullptr;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kStartWaitMs * 1000ULL, wake, loop_);
    // The result can be ignored: after a timeout the stream is still not ready, and the state
    // check below treats that like a failure.
    waitFor(loop_, [&] {
        auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    }, kStartWaitMs);
    if (timer) api->time_free(timer);
    auto state = pa_stream_get_state(stream);
    if (state != PA_STREAM_READY) {
        // The error code is read before the capture is torn down, since later calls on the context
        // can replace it.
        int code = pa_context_errno(context_);
        error = code == PA_ERR_NOENTITY ? OpenError::CannotConnect
              : (code == PA_ERR_NOTSUPPORTED || code == PA_ERR_INVALID) ? OpenError::FormatRefused
              : OpenError::DoesNotStart;
        pa_threaded_mainloop_unlock(loop_);
        capture.reset();
        pa_threaded_mainloop_lock(loop_);
        return nullptr;
    }
    return capture;
}

}  // namespace orvell
