#pragma once
// Files the system hands to the program: the queue of files waiting for the page, their description
// (records with fresh keys, media of the companion folder) and the chain of delivery attempts.
//
// Everything here runs on the main thread except the description itself, which reads the disk and runs on
// a worker; its result comes back through the main queue. The page answers each attempt through the open
// callback; only a JavaScript boolean true accepts the list.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/main_queue.h"
#include "bridge/web_host.h"
#include "files/file_system.h"
#include "files/open_keys.h"
#include "files/worker.h"

namespace orvell {

inline constexpr int kLastOpenAttempt = 90;      // attempts 0 to 90: at most 91 per chain
inline constexpr double kOpenRetrySeconds = 1.0;

// The 19 extensions (compared in lower case) that mark media files in a companion folder.
bool isMediaName(std::string_view name);
// Last path component ("/" for the root).
std::string lastComponent(const std::string& path);
// The path with the last component's extension removed; a component without one (or a hidden name such as
// ".cue") is returned unchanged.
std::string companionFolder(const std::string& path);

// Keys made while describing, with the files they were bound to, to be entered in the registry on the main
// thread.
using KeyList = std::vector<std::pair<std::string, OpenedFile>>;

// {"key", "name", "size"} for one item under a fresh key, which is appended to `made` with the file bound
// now (`within`: the show folder a media file was found in, see bindFile).
nlohmann::json openInfo(const std::string& path, FileSystem& fs, KeyList& made, const std::string& within = {});

// One attempt's description of the queue: the open callback's script and the keys it names.
struct OpenDescription {
    std::optional<std::string> script;  // absent when the records could not be serialised
    KeyList keys;
};
// Safe on any thread: touches only `fs`.
OpenDescription describeOpened(const std::vector<std::string>& paths, FileSystem& fs);

class OpenDelivery {
public:
    // `web` gives the main web view, or null while there is none to deliver to (none yet, or it does not show
    // a page of the server). `fs` and `worker` may be null: then the
    // POSIX file system is used and the description runs on the main thread.
    OpenDelivery(OpenKeys& keys, MainQueue& queue, std::function<WebHost*()> web);
    void use(FileSystem* fs, Worker* worker) {
        fs_ = fs;
        worker_ = worker;
    }

    // Appends the native files among the addresses (file: URIs) to the queue, in order; others are dropped.
    void addFiles(const std::vector<std::string>& uris);
    // One delivery attempt: 0 starts a chain when none runs, 1 and more are the chain's retries.
    void deliverOpen(int attempt);

    // The main view's page went away (its process ended, or it left the server) while an attempt may be
    // out: that attempt ends as not accepted, whatever the engine does with its completion later, and the
    // files stay queued for the chain that starts when a page of the server is back.
    void pageGone();

    const std::vector<std::string>& pendingOpen() const { return pendingOpen_; }
    bool openBusy() const { return openBusy_; }

private:
    void described(std::uint64_t chain, int attempt, std::size_t carried, OpenDescription description);
    void answered(std::uint64_t chain, int attempt, std::size_t carried, const ScriptResult& result);

    OpenKeys& keys_;
    MainQueue& queue_;
    std::function<WebHost*()> web_;
    FileSystem* fs_ = nullptr;
    Worker* worker_ = nullptr;
    std::vector<std::string> pendingOpen_;
    bool openBusy_ = false;
    // Names the running chain; steps (descriptions, answers, retries) of an ended one are ignored.
    std::uint64_t chain_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace orvell
