#pragma once
// Self-update: the check that offers a newer build, and the install that fetches, verifies and unpacks it,
// then hands over to a detached swap script and quits. Runs on the main thread; the slow steps of the
// install (hashing, unpacking) run on a background worker and report back through the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "bridge/main_queue.h"
#include "platform/shell.h"

namespace orvell {

// The outcome of one request as the transport gave it.
struct FetchResult {
    std::optional<std::string> body;   // absent when nothing was received
    std::optional<std::string> error;  // the transport error's description
};

struct DownloadResult {
    bool haveFile = false;             // the body was written to the destination
    std::optional<std::string> error;
};

// HTTPS for the updater. Standard certificate checks, no local cache. `done` is called once, on any thread.
class UpdateNet {
public:
    virtual ~UpdateNet() = default;
    virtual void fetch(const std::string& url, double timeoutSeconds, std::function<void(FetchResult)> done) = 0;
    // The whole body, whatever the status, streamed into `path` (created new, mode 0600).
    virtual void download(const std::string& url, const std::string& path, double timeoutSeconds,
                          std::function<void(DownloadResult)> done) = 0;
};

enum class UnpackStatus { Ok, Refused, NotStarted };

// Files and processes for the install. Everything but runInBackground may be called from the worker.
class UpdateMachine {
public:
    virtual ~UpdateMachine() = default;
    virtual std::string tempDirectory() = 0;
    virtual std::int64_t processId() = 0;
    // Removes a file or folder tree without following links; absent is fine.
    virtual void removeTree(const std::string& path) = 0;
    // Creates the folder with mode 0700; true only when it is a real folder of ours with that mode afterwards.
    virtual bool makePrivateFolder(const std::string& path) = 0;
    // Unpacks a zip into `folder` (created), refusing entries that would land outside it.
    virtual UnpackStatus unpack(const std::string& zip, const std::string& folder) = 0;
    // A real folder (not a link) holding a regular executable file named "orvell".
    virtual bool isBundle(const std::string& path) = 0;
    // Whether this process can create entries in the folder.
    virtual bool writable(const std::string& folder) = 0;
    virtual bool verifySignature(const std::string& file, const std::string& signature, const std::string& publicKey) = 0;
    // Starts a program in its own session with exactly this environment ("NAME=value" items).
    virtual bool startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) = 0;
    virtual void runInBackground(std::function<void()> task) = 0;
};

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
inline constexpr double kCheckTimeoutSeconds = 15.0;
inline constexpr double kDownloadTimeoutSeconds = 60.0;

// Installs under /usr (except /usr/local) belong to the package manager, which updates them; the
// program never swaps them itself, even when it could write there.
bool packageManaged(const std::string& bundlePath);
bool installLocationAllowed(const std::string& bundlePath, bool parentWritable);

std::string bundleParent(const std::string& path);
std::string updateFolder(const std::string& tempDirectory, std::int64_t pid);

// The swap script: waits for `pid` to end, copies the new bundle beside the installed one, moves the
// installed one aside, moves the copy into place and only then removes the old one; any failed step puts
// the old one back. Then it starts the installed bundle's program and removes the temporary folder.
// Paths arrive as $1 (installed), $2 (new), $3 (temporary folder), never inside the script text.
std::string swapScript(std::int64_t pid);
std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp);
// This process's environment for the relaunched program, without the variable that asks for an install.
std::vector<std::string> relaunchEnvironment(const Environment& env);

class Updater : public std::enable_shared_from_this<Updater> {
public:
    Updater(std::weak_ptr<AppDelegate> app, Shell& shell, System& system, MainQueue& queue, UpdateNet& net,
            UpdateMachine& machine, std::string publicKey);

    void checkUpdate(bool quiet);
    void doUpdate();

private:
    void downloaded(const std::string& temp, const Environment& env, const std::string& bundle);
    void install(const std::string& temp, const std::string& signature, const Environment& env,
                 const std::string& bundle);
    // From any thread: the failure is reported on the main thread.
    void fail(const std::string& text);

    std::weak_ptr<AppDelegate> app_;
    Shell& shell_;
    System& system_;
    MainQueue& queue_;
    UpdateNet& net_;
    UpdateMachine& machine_;
    std::string publicKey_;
};

}  // namespace orvell
