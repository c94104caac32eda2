#include "platform/pulse/pulse_audio.h"

#include <pulse/rtclock.h>

#include <chrono>
#include <cstdlib>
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

class PulseCapture final : public AudioCapture {
public:
    PulseCapture(pa_threaded_mainloop* loop, pa_stream* stream, int channels, AudioSystem::Deliver deliver,
                 AudioSystem::Lost lost)
        : loop_(loop), stream_(stream), channels_(channels), deliver_(std::move(deliver)), lost_(std::move(lost)) {}
    ~PulseCapture() override {
        // With the lock held no callback runs; after this nothing of this capture is called again.
        Locked lock(loop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    // Lock held (open, after the stream became ready): from now on an end of the stream is a loss.
    void running() { running_ = true; }
    static void onRead(pa_stream* s, size_t, void* self) noexcept {
        auto* c = static_cast<PulseCapture*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            if (data) {
                std::size_t frames = bytes / (sizeof(float) * static_cast<std::size_t>(c->channels_));
                try {
                    if (frames) c->deliver_(static_cast<const float*>(data), frames);
                } catch (...) {
                }
            }
            pa_stream_drop(s);
        }
    }
    static void onState(pa_stream* s, void* self) noexcept {
        auto* c = static_cast<PulseCapture*>(self);
        pa_threaded_mainloop_signal(c->loop_, 0);
        if (!c->running_ || PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
        c->running_ = false;
        pa_context* context = pa_stream_get_context(s);
        std::string why;
        if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            why = std::string("the sound server went away (") +
                  pa_strerror(context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED) + ")";
        else
            why = std::string("the sound server ended the stream (") + pa_strerror(pa_context_errno(context)) + ")";
        try {
            if (c->lost_) c->lost_(why);
        } catch (...) {
        }
    }

private:
    pa_threaded_mainloop* loop_;
    pa_stream* stream_;
    int channels_;
    AudioSystem::Deliver deliver_;
    AudioSystem::Lost lost_;
    bool running_ = false;  // under the mainloop lock
};

std::string serverName() {
    const char* server = std::getenv("PULSE_SERVER");
    return server && *server ? std::string("at ") + server : "at the session's address";
}
}  // namespace

PulseAudioSystem::~PulseAudioSystem() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    serverWatch_.reset();
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
}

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
    // The server we had is away: its socket's folder is watched from before this attempt on, so a server
    // that comes back after the attempt fails is seen making its socket.
    if (!socket_.empty()) {
        if (!serverWatch_)
            serverWatch_ =
                std::make_unique<ServerSocketWatch>(pa_threaded_mainloop_get_api(loop_), [this] { tellChanged(); });
        serverWatch_->arm(socket_);
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvell");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvell", props);
    pa_proplist_free(props);
    if (!context_) {
        cause_ = "the sound client could not be set up";
        return false;
    }
    pa_context_set_state_callback(context_, signalLoop, loop_);
    // Never start a sound server of our own.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        cause_ = std::string("no sound server answers ") + serverName() + " (" + pa_strerror(pa_context_errno(context_)) + ")";
        return false;
    }
    // A timer wakes the wait in case the server never answers.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectWaitMs * 1000ULL, wake, loop_);
    bool ready = waitFor(loop_, [&] {
        auto s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, kConnectWaitMs);
    if (timer) api->time_free(timer);
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        cause_ = ready ? std::string("no sound server answers ") + serverName() + " (" +
                             pa_strerror(pa_context_errno(context_)) + ")"
                       : std::string("the sound server ") + serverName() + " did not answer within " +
                             std::to_string(kConnectWaitMs / 1000) + " s";
        return false;
    }
    const char* server = pa_context_get_server(context_);
    socket_ = unixSocketOf(server ? server : "");
    if (serverWatch_) serverWatch_->disarm();
    // Sources that come or go are what a waiting capture looks for.
    pa_context_set_subscribe_callback(context_, &PulseAudioSystem::onEvent, this);
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(op);
    // A server (again): its sources are all new to whoever waits for one.
    tellChanged();
    return true;
}

void PulseAudioSystem::tellChanged() {
    Changed changed;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        changed = changed_;
    }
    try {
        if (changed) changed();
    } catch (...) {
    }
}

void PulseAudioSystem::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) noexcept {
    // Only sources added or removed: a change of a source's state (our own streams start and stop them)
    // would wake a waiting capture for nothing.
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    static_cast<PulseAudioSystem*>(self)->tellChanged();
}

bool PulseAudioSystem::watchesForServer() {
    if (!loop_) return false;
    Locked lock(loop_);
    return serverWatch_ && serverWatch_->watching();
}

void PulseAudioSystem::watch(Changed changed) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    changed_ = std::move(changed);
}

std::string PulseAudioSystem::unavailableCause() { return cause_.empty() ? "no sound server is running" : cause_; }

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
                                                      Lost lost, OpenError& error, std::string& cause) {
    const std::string source = "\"" + device.uid + "\"";
    if (!connect()) {
        error = OpenError::NoServer;
        cause = cause_;
        return nullptr;
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(device.inCh)};
    if (!pa_sample_spec_valid(&spec)) {
        error = OpenError::FormatRefused;
        cause = "source " + source + " has a format the sound server cannot stream (" + std::to_string(device.inCh) +
                " channels at " + std::to_string(static_cast<long>(rate)) + " Hz)";
        return nullptr;
    }
    Locked lock(loop_);
    // Channel i of the stream is channel i of the device: the source's own map, and no remapping by name.
    // PulseAudio would also hand channels over by index under any map; PipeWire's pulse server places them
    // by position whatever the flags, so a map that differs from the source's (4 channels: left, centre,
    // right, rear centre by default; a quad source is front and rear pairs) would lose some to silence.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    struct SourceMap {
        pa_threaded_mainloop* loop;
        pa_channel_map map;
        bool found;
    } own{loop_, {}, false};
    runOperation(loop_, pa_context_get_source_info_by_name(context_, device.uid.c_str(),
                                                           [](pa_context*, const pa_source_info* i, int eol, void* d) {
        auto* o = static_cast<SourceMap*>(d);
        if (eol || !i) {
            pa_threaded_mainloop_signal(o->loop, 0);
            return;
        }
        o->map = i->channel_map;
        o->found = true;
    }, &own));
    if (own.found && own.map.channels == spec.channels && pa_channel_map_valid(&own.map)) map = own.map;
    pa_stream* stream = pa_stream_new(context_, "Orvell capture", &spec, &map);
    if (!stream) {
        error = OpenError::CannotCreate;
        cause = std::string("the sound server refused a stream (") + pa_strerror(pa_context_errno(context_)) + ")";
        return nullptr;
    }
    auto capture = std::make_unique<PulseCapture>(loop_, stream, device.inCh, std::move(deliver), std::move(lost));
    pa_stream_set_state_callback(stream, &PulseCapture::onState, capture.get());
    pa_stream_set_read_callback(stream, &PulseCapture::onRead, capture.get());
    // 256-frame fragments, and latency adjusted to them: otherwise data comes in seconds-long bursts.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kPcmBlockFrames * sizeof(float) * static_cast<std::size_t>(device.inCh));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // A device that goes away ends its capture: the server must not carry it over to another device
    // (the page would get some other microphone under the chosen device's name).
    if (pa_stream_connect_record(stream, device.uid.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS |
                                                                PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_DONT_MOVE)) < 0) {
        int code = pa_context_errno(context_);
        error = code == PA_ERR_NOTSUPPORTED ? OpenError::FormatRefused : OpenError::CannotConnect;
        cause = "the sound server refused to record from source " + source + " (" + pa_strerror(code) + ")";
        pa_threaded_mainloop_unlock(loop_);
        capture.reset();
        pa_threaded_mainloop_lock(loop_);
        return nullptr;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kStartWaitMs * 1000ULL, wake, loop_);
    waitFor(loop_, [&] {
        auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    }, kStartWaitMs);
    if (timer) api->time_free(timer);
    auto state = pa_stream_get_state(stream);
    if (state != PA_STREAM_READY) {
        int code = pa_context_errno(context_);
        error = code == PA_ERR_NOENTITY ? OpenError::CannotConnect
              : (code == PA_ERR_NOTSUPPORTED || code == PA_ERR_INVALID) ? OpenError::FormatRefused
              : OpenError::DoesNotStart;
        cause = state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED
                    ? "the sound server did not start the stream from source " + source + " within " +
                          std::to_string(kStartWaitMs / 1000) + " s"
                    : "the sound server refused to record from source " + source + " (" + pa_strerror(code) + ")";
        pa_threaded_mainloop_unlock(loop_);
        capture.reset();
        pa_threaded_mainloop_lock(loop_);
        return nullptr;
    }
    capture->running();
    return capture;
}

}  // namespace orvell
