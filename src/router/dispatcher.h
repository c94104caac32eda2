#pragma once
// Receiving end of the page bridge: picks the op of a `native` or `midi` message, reads its arguments with
// the fixed coercions and runs it. Malformed messages, unknown ops and missing required arguments are
// dropped without a reply. Runs on the main thread only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/main_queue.h"
#include "bridge/ports.h"
#include "bridge/web_host.h"
#include "files/open_keys.h"
#include "files/worker.h"

namespace orvell {

// Where the "menu" op's definitions go: their owner keeps them and builds the menu bar again.
class PageMenus {
public:
    virtual ~PageMenus() = default;
    virtual void menusDefined(nlohmann::json defs) = 0;
};

// What the ops work on. Owned by the application's owner object; pointers may be null while the
// corresponding piece does not exist (no reply is possible without `web`).
struct BridgeTargets {
    WebHost* web = nullptr;
    WindowControl* window = nullptr;
    MainQueue* queue = nullptr;
    MidiPort* midi = nullptr;
    UdpPort* udp = nullptr;
    ArtPort* art = nullptr;
    AudioPort* audioIn = nullptr;
    VideoDevices* video = nullptr;
    MicPermission* mic = nullptr;
    const std::vector<StageEntry>* stageWins = nullptr;
    OpenKeys* openKeys = nullptr;
    // Where opened files are read (with `queue`); without one they are read on the calling thread.
    Worker* fileWorker = nullptr;
    PageMenus* menus = nullptr;
    // Lifetime of the owner: callbacks that outlive a message hold it weakly.
    std::weak_ptr<void> alive;
};

inline constexpr const char* kReadFileError = "파일을 읽지 못했어요";
inline constexpr const char* kMicDenied =
    "마이크 허락이 없어요 — 시스템 설정 › 개인정보 보호 및 보안 › 마이크 에서 Orvell를 켜 주세요";
inline constexpr const char* kScriptUnavailable = "AppleScript는 macOS에서만 쓸 수 있어요";

class Dispatcher {
public:
    explicit Dispatcher(BridgeTargets targets) : t_(std::move(targets)) {}

    // A message as the engine hands it over: the handler name and the body as JSON text. Never throws.
    void receive(std::string_view handler, std::string_view bodyJson) noexcept;
    // The same with an already parsed body.
    void dispatch(std::string_view handler, const nlohmann::json& body);

    void reply(const nlohmann::json& result, std::int64_t id);
    void pushMidiList();
    // The callback the "micStart" op installs on the capture service.
    PcmCallback pcmCallback();

    BridgeTargets& targets() { return t_; }

private:
    void native(const std::string& op, std::int64_t id, const nlohmann::json& body);
    void midiOp(const std::string& op, const nlohmann::json& body);
    void readFile(std::int64_t id, const nlohmann::json& body);
    void micStart(std::int64_t id, const nlohmann::json& body);

    BridgeTargets t_;
};

}  // namespace orvell
