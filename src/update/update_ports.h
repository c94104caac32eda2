#pragma once
// What the updater asks of the machine: HTTPS requests, and the files and processes of an install. The
// realisations are in platform/soup and platform/update; tests use scripted fakes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace orvell
