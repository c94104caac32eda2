#include "files/open_delivery.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "bridge/callbacks.h"
#include "files/file_address.h"

namespace orvell {

namespace {
constexpr std::array<std::string_view, 19> kMediaExtensions = {
    "mp3", "wav", "m4a", "aac", "flac", "ogg", "aif", "aiff", "caf", "mp4",
    "m4v", "mov", "webm", "mkv", "png", "jpg", "jpeg", "gif", "webp"};

// Extension of a last path component: after its last dot, when the dot is neither first nor last.
std::string_view extensionOf(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

PosixFileSystem& posixFileSystem() {
    static PosixFileSystem fs;
    return fs;
}

// File names are bytes on Linux; the page gets a readable name even when they are not UTF-8, and the key
// still reaches the file itself.
std::string displayName(const std::string& name) {
    if (isValidUtf8(name)) return name;
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

bool isMediaName(std::string_view name) {
    std::string ext(extensionOf(name));
    if (ext.empty()) return false;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return p;
    return p.substr(slash + 1);
}

std::string companionFolder(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string name = lastComponent(p);
    auto ext = extensionOf(name);
    if (ext.empty()) return p;
    return p.substr(0, p.size() - ext.size() - 1);
}

nlohmann::json openInfo(const std::string& path, FileSystem& fs, KeyList& made, const std::string& within) {
    std::string key = newOpenKey();
    OpenedFile file = fs.bind(path, within);
    // A media name that leads out of its show folder tells nothing of what it leads to, not even its size.
    bool outside = file.escapes;
    made.emplace_back(key, std::move(file));
    std::string name = lastComponent(path);
    if (!isValidUtf8(name)) {
        // Keep the JSON string's content only: the serialiser replaced what was not UTF-8.
        std::string quoted = displayName(name);
        name = nlohmann::json::parse(quoted).get<std::string>();
    }
    return {{"key", key}, {"name", name}, {"size", outside ? 0 : fs.size(path).value_or(0)}};
}

OpenDescription describeOpened(const std::vector<std::string>& paths, FileSystem& fs) {
    OpenDescription out;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : paths) {
        nlohmann::json record = openInfo(path, fs, out.keys);
        nlohmann::json extra = nlohmann::json::array();
        std::string folder = companionFolder(path);
        if (fs.isDirectory(folder)) {
            if (auto items = enumerateDeep(fs, folder)) {
                // Media files are bound inside the folder as it resolves now (once for all of them).
                std::string within = fs.bind(folder, {}).path;
                for (const auto& item : *items)
                    if (isMediaName(lastComponent(item))) extra.push_back(openInfo(item, fs, out.keys, within));
            }
        }
        record["extra"] = std::move(extra);
        list.push_back(std::move(record));
    }
    out.script = openCall(list);
    return out;
}

OpenDelivery::OpenDelivery(OpenKeys& keys, MainQueue& queue, std::function<WebHost*()> web)
    : keys_(keys), queue_(queue), web_(std::move(web)) {}

void OpenDelivery::addFiles(const std::vector<std::string>& uris) {
    for (const auto& uri : uris)
        if (auto path = pathFromFileUri(uri)) pendingOpen_.push_back(*path);
}

void OpenDelivery::deliverOpen(int attempt) {
    if (pendingOpen_.empty()) return;
    if (openBusy_ && attempt <= 0) return;  // the running chain carries the new files
    WebHost* web = web_ ? web_() : nullptr;
    if (!web) {
        // No page to deliver to (none yet, or not the server's): no attempt is made or counted. The chain
        // starts again when a page of the server is back.
        openBusy_ = false;
        return;
    }
    if (attempt <= 0) ++chain_;
    openBusy_ = true;
    std::uint64_t chain = chain_;

    // The attempt carries the queue as it stands now. Files that come while it is described or answered
    // stay behind it in the queue.
    std::vector<std::string> paths = pendingOpen_;
    std::size_t carried = paths.size();
    FileSystem* fs = fs_ ? fs_ : &posixFileSystem();
    std::weak_ptr<int> alive = alive_;
    MainQueue* queue = &queue_;
    auto work = [this, alive, queue, fs, chain, attempt, carried, paths = std::move(paths)] {
        OpenDescription description;
        try {
            description = describeOpened(paths, *fs);
        } catch (...) {
            description = OpenDescription{};  // counts as a records that could not be serialised
        }
        queue->post([this, alive, chain, attempt, carried, description = std::move(description)]() mutable {
            if (alive.lock()) described(chain, attempt, carried, std::move(description));
        });
    };
    if (worker_)
        worker_->run(std::move(work));
    else
        work();
}

void OpenDelivery::pageGone() {
    if (!openBusy_) return;
    ++chain_;
    openBusy_ = false;
}

void OpenDelivery::described(std::uint64_t chain, int attempt, std::size_t carried, OpenDescription description) {
    for (auto& [key, file] : description.keys) keys_.put(key, std::move(file));
    if (chain != chain_) return;  // ended meanwhile
    WebHost* web = web_ ? web_() : nullptr;
    if (!description.script || !web) {
        // Nothing can be sent: the files stay queued and wait for the next file opened.
        openBusy_ = false;
        return;
    }
    std::weak_ptr<int> alive = alive_;
    web->evaluate(*description.script, [this, alive, chain, attempt, carried](const ScriptResult& result) {
        if (alive.lock()) answered(chain, attempt, carried, result);
    });
}

void OpenDelivery::answered(std::uint64_t chain, int attempt, std::size_t carried, const ScriptResult& result) {
    // An ended attempt: its page is gone and the files are still queued for the next chain, which would
    // deliver them again if this one counted.
    if (chain != chain_) return;
    if (result.ok && result.isBool && result.boolValue) {
        // Only what the page saw leaves the queue. The queue only grows at its end between an attempt and
        // its answer, so the carried files are its first entries.
        pendingOpen_.erase(pendingOpen_.begin(),
                           pendingOpen_.begin() + static_cast<std::ptrdiff_t>(std::min(carried, pendingOpen_.size())));
        openBusy_ = false;
        // Files that came while the page was answering start their own chain at once.
        if (!pendingOpen_.empty()) deliverOpen(0);
        return;
    }
    if (attempt >= kLastOpenAttempt) {
        openBusy_ = false;
        return;
    }
    std::weak_ptr<int> alive = alive_;
    queue_.postAfter(kOpenRetrySeconds, [this, alive, chain, attempt] {
        if (alive.lock() && chain == chain_) deliverOpen(attempt + 1);
    });
}

}  // namespace orvell
