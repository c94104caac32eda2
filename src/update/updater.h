#pragma once
// Self-update: the check that offers a newer build, and the install that fetches, verifies and unpacks it,
// then hands over to a detached swap script and quits. Runs on the main thread; the slow steps of the
// install (hashing, unpacking) run on a background worker and report back through the main queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/shell.h"
#include "bridge/main_queue.h"
#include "update/update_ports.h"

namespace orvell {

inline constexpr const char* kInstallingTitle = "Orvell — 새 판 받는 중…";
inline constexpr const char* kIdleTitle = "Orvell";
inline constexpr const char* kUpdateFailed = "업데이트 실패";
inline constexpr const char* kDownloadFailed = "받기 실패";
inline constexpr const char* kUnpackFailed = "풀기 실패";
inline constexpr const char* kBadArchive = "받은 파일이 이상해요";
inline constexpr const char* kLocationText =
    "응용 프로그램 폴더에 쓸 권한이 없어요 — 사이트 「내려받기」에서 받아 직접 바꿔 주세요";
inline constexpr const char* kSwapFailed = "바꿔 깔기 시작 실패";
inline constexpr const char* kNoKeyText =
    "이 판에는 업데이트 서명 키가 없어 받은 파일을 확인할 수 없어요 — 사이트 「내려받기」에서 받아 직접 바꿔 주세요";
inline constexpr const char* kSwapUndone = "바꿔 깔지 못했어요 — 전에 쓰던 판을 다시 켰어요";
inline constexpr double kCheckTimeoutSeconds = 15.0;
inline constexpr double kDownloadTimeoutSeconds = 60.0;
// The whole archive must arrive within this time: a transfer that trickles fails instead of showing
// "받는 중" for ever.
inline constexpr double kDownloadDeadlineSeconds = 600.0;
// A minisign signature is four short lines.
inline constexpr std::size_t kMaxSignatureBytes = 4 * 1024;

class Updater : public std::enable_shared_from_this<Updater> {
public:
    Updater(std::weak_ptr<AppDelegate> app, Shell& shell, System& system, MainQueue& queue, UpdateNet& net,
            UpdateMachine& machine, std::string publicKey);

    void checkUpdate(bool quiet);
    // `offered`: the build of the offer the operator accepted (absent for ONDIX_UPDATE_NOW).
    void doUpdate(std::optional<std::int64_t> offered = std::nullopt);
    // At launch: reports a swap that failed before it (and remembers its build), and removes what earlier
    // interrupted installs left behind.
    void launched();

private:
    void downloaded(const std::string& temp, const Environment& env, const std::string& bundle,
                    std::optional<std::int64_t> offered, int attempt);
    void install(const std::string& temp, const std::string& signature, const Environment& env,
                 const std::string& bundle, std::optional<std::int64_t> offered);
    // From any thread: the failure is reported on the main thread.
    void fail(const std::string& text);

    std::weak_ptr<AppDelegate> app_;
    Shell& shell_;
    System& system_;
    MainQueue& queue_;
    UpdateNet& net_;
    UpdateMachine& machine_;
    std::string publicKey_;
    std::optional<std::int64_t> failedBuild_;
    // The running install's work folder, removed after a failure (beside the bundle it would hold disk).
    std::string work_;
    // Counts downloads: the deadline and a late answer of an abandoned one find it changed.
    int attempt_ = 0;
    bool downloading_ = false;
};

}  // namespace orvell
