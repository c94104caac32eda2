#pragma once
// The small interfaces through which the bridge reaches services, windows and menus. Each realisation
// lives with its service or in src/platform; tests use fakes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/web_host.h"

namespace orvell {

using Bytes = std::vector<std::uint8_t>;

// A rectangle in desktop coordinates: origin at the top-left of the whole desktop, y downwards.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // Floating level on every workspace (true) or the normal level (false).
    virtual void setPinned(bool pinned) = 0;
    // The window's outer frame on the desktop; absent while it is not shown.
    virtual std::optional<Rect> frame() const { return std::nullopt; }
    // Closes the window without telling the owner (the owner already forgot it).
    virtual void close() {}
    // Takes the web view out of the window; the window no longer shows or holds it.
    virtual void detachContent() {}
    // Bring the window to the front and give it the focus (the Window menu's list of open windows).
    virtual void present() {}
    // A covering stage window whose monitor went: off every screen, its page running on as if shown.
    virtual void withdraw() {}
    // Covers the monitor (index in the platform's order) again, full screen, without taking the focus.
    virtual void cover(int /*monitor*/) {}
};

// One secondary window and its web view.
struct StageEntry {
    WindowControl* window = nullptr;
    WebHost* web = nullptr;
};

// Called on the service's own thread with the sender's host text, port and the datagram.
using UdpInCallback = std::function<void(std::string host, std::uint16_t port, Bytes data)>;
using ArtInCallback = std::function<void(std::string host, Bytes data)>;

class UdpPort {
public:
    virtual ~UdpPort() = default;
    // Set once by the owner before the first listen.
    UdpInCallback onIn;
    virtual std::string listen(std::uint16_t port) = 0;  // "ok", "off" or "error: …"
    virtual void send(const std::string& host, std::uint16_t port, const Bytes& data) = 0;
};

class ArtPort {
public:
    virtual ~ArtPort() = default;
    // Set once by the owner before the socket opens.
    ArtInCallback onIn;
    virtual std::string open() = 0;
    virtual void send(const std::string& host, const Bytes& data) = 0;
    virtual nlohmann::json ifaces() = 0;  // array of {"name","ip","bc"}
};

// Called on the main thread with the capture key and one base64 PCM block.
using PcmCallback = std::function<void(const std::string& key, const std::string& pcmBase64)>;

class AudioPort {
public:
    virtual ~AudioPort() = default;
    virtual nlohmann::json list() = 0;  // array of device records
    virtual nlohmann::json start(const std::string& key, const std::string& uid, std::int64_t ch0,
                                 std::int64_t n) = 0;  // one-key result dictionary
    virtual void stop(const std::string& key) = 0;
    virtual void stopAll() = 0;
    virtual void setOnPcm(PcmCallback callback) = 0;
};

class VideoDevices {
public:
    virtual ~VideoDevices() = default;
    virtual nlohmann::json list() = 0;  // array of {"uid","name"}
};

class MicPermission {
public:
    virtual ~MicPermission() = default;
    // `answer` is called once, on any thread, possibly before request() returns.
    virtual void request(std::function<void(bool granted)> answer) = 0;
};

class MidiPort {
public:
    virtual ~MidiPort() = default;
    // Both called on the main thread; set once by the owner before start().
    std::function<void(const std::string& id, const Bytes& bytes, std::int64_t timestamp)> onIn;
    std::function<void()> onChange;
    virtual void start() {}
    virtual nlohmann::json list() = 0;  // array of {"id","name","type"}
    virtual void send(const std::string& endpointId, const Bytes& bytes) = 0;
};

}  // namespace orvell
