#pragma once
// Self-update: the check that offers a newer build, and the install that fetches, verifies and unpacks it,
// then hands over to a detached swap script and quits. Runs on the main thread; the slow steps of the
// install (hashing, unpacking) run on a background worker and report back through the main queue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "bridge/main_queue.h"
#include "app/shell.h"

namespace orvell {

// The outcome of one request as the transport gave it.
struct FetchResult {
    std::optional<std::string> body;   // absent when nothing was received
    std::optional<std::string> error;  // the transport error's description
    bool tooLarge = false;             // the body went past the limit: reading stopped, body and error absent
};

struct DownloadResult {
    bool haveFile = false;             // the body was written to the destination
    std::optional<std::string> error;
};

// HTTPS for the updater. Standard certificate checks, no local cache. `done` is called once, on any thread.
class UpdateNet {
public:
    virtual ~UpdateNet() = default;
    // At most `maxBytes` of the body are read; a longer one ends the request with `tooLarge`.
    virtual void fetch(const std::string& url, double timeoutSeconds, std::size_t maxBytes,
                       std::function<void(FetchResult)> done) = 0;
    // The whole body, whatever the status, streamed into `path` (created new, mode 0600). The timeout counts
    // idle time; the updater's own deadline bounds the whole transfer.
    virtual void download(const std::string& url, const std::string& path, double timeoutSeconds,
                          std::function<void(DownloadResult)> done) = 0;
    // Stops the running download; its `done` may still be called and is then ignored.
    virtual void cancelDownload() = 0;
};

// NoSpace: the disk that would take the unpacked bundle (or the installed bundle's disk) lacks the room.
enum class UnpackStatus { Ok, Refused, NotStarted, NoSpace };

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
    // Unpacks a zip into `folder` (created), refusing entries that would land outside it or links that leave
    // the bundle, and archives past the caps of archive_rules.h; the free space counted is that of `folder`'s
    // disk and of `installFolder`'s (the installed bundle's parent) when they differ. Whatever was written
    // stays for the caller to remove.
    virtual UnpackStatus unpack(const std::string& zip, const std::string& folder, const std::string& installFolder) = 0;
    // A real folder (not a link) holding a regular file named "orvell" whose mode asks for execution. The
    // mode is what counts, not whether the folder's mount would allow it (a noexec temporary folder).
    virtual bool isBundle(const std::string& path) = 0;
    // Whether this process can create entries in the folder.
    virtual bool writable(const std::string& folder) = 0;
    virtual bool verifySignature(const std::string& file, const std::string& signature, const std::string& publicKey) = 0;
    // Starts a program in its own session with exactly this environment ("NAME=value" items).
    virtual bool startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) = 0;
    virtual void runInBackground(std::function<void()> task) = 0;
    // Where the swap leaves its outcome for the next launch (the user's configuration folder).
    virtual std::string resultFile() = 0;
    // Names in a folder (none when it cannot be read), and whether a process runs (a zombie has ended).
    virtual std::vector<std::string> listFolder(const std::string& folder) = 0;
    virtual bool processRunning(std::int64_t pid) = 0;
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
inline constexpr const char* kSwapUndone = "바꿔 깔지 못했어요 — 전에 쓰던 판을 다시 켰어요";
inline constexpr double kCheckTimeoutSeconds = 15.0;
inline constexpr double kDownloadTimeoutSeconds = 60.0;
// The whole archive must arrive within this time: a transfer that trickles fails instead of showing
// "받는 중" for ever.
inline constexpr double kDownloadDeadlineSeconds = 600.0;
// A minisign signature is four short lines.
inline constexpr std::size_t kMaxSignatureBytes = 4 * 1024;
// The new build must show its main window within this time, or the swap puts the old one back.
inline constexpr int kStartSeconds = 30;
// Set for the relaunched program: the file it creates once its main window is shown.
inline constexpr const char* kStartedVariable = "ORVELL_UPDATE_STARTED";
// Set for the swap's own use of the program: exchange the two paths given as arguments, nothing else.
inline constexpr const char* kExchangeVariable = "ORVELL_EXCHANGE";

// Installs under /usr (except /usr/local) belong to the package manager, which updates them; the
// program never swaps them itself, even when it could write there.
bool packageManaged(const std::string& bundlePath);
bool installLocationAllowed(const std::string& bundlePath, bool parentWritable);

std::string bundleParent(const std::string& path);
std::string updateFolder(const std::string& tempDirectory, std::int64_t pid);
// The install's work folder: beside the installed bundle when its folder may take it (same file system, so
// the new bundle moves into place by renaming), else in the temporary directory.
std::string workFolder(const std::string& bundlePath, bool besideUsable, const std::string& tempDirectory,
                       std::int64_t pid);

// The build rules of an install. `CFBundleVersion` of an Info.json (a string of digits or a number).
std::optional<std::int64_t> bundleBuild(const std::optional<std::string>& infoJson);
// The build a publisher signed: "build N" in minisign's trusted comment, which the global signature covers.
std::optional<std::int64_t> signedBuild(const std::string& trustedComment);
// Only a newer build than the running one, the same in the signature and in the bundle, and the one the
// operator was offered (when the install came from an offer): no downgrade, no replay of an old archive.
bool installableBuild(std::optional<std::int64_t> signedBuild, std::optional<std::int64_t> bundleBuild,
                      std::int64_t running, std::optional<std::int64_t> offered);

// What the swap left for the next launch: "failed BUILD" on the first line, the reason on the second.
struct SwapOutcome {
    std::int64_t build = 0;
    std::string reason;
};
std::optional<SwapOutcome> parseSwapOutcome(const std::optional<std::string>& text);
// The process id in a name that an interrupted install leaves behind: "Orvell.app.old-N", "Orvell.app.new-N",
// ".orvell-update-N" beside the bundle, "ondix-update-N" in the temporary directory.
std::optional<std::int64_t> leftoverPid(const std::string& name);

// The swap script: waits for `pid` to end (a zombie counts as ended), moves the new bundle beside the
// installed one (a rename on the same file system, else a copy), flushes it to disk, exchanges the two in
// one atomic step (the program's exchange mode), and starts the new build. The old bundle stays until the
// new build has shown its main window within kStartSeconds; otherwise the new one is stopped, the old one
// exchanged back and started, and the outcome written to the result file for that launch to report. Paths
// arrive as $1 (installed), $2 (new), $3 (work folder), $4 (result file), $5 (build), never in the text.
std::string swapScript(std::int64_t pid);
std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp, const std::string& resultFile, std::int64_t build);
// This process's environment for the relaunched program, without the variables that ask for an install or
// belong to one swap.
std::vector<std::string> relaunchEnvironment(const Environment& env);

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
