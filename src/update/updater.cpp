#include "update/updater.h"

#include "app/packaged.h"
#include "app/relocation.h"
#include "update/minisign.h"
#include "update/update_check.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>
#include <string_view>

namespace orvell {

bool packageManaged(const std::string& bundlePath) {
    return bundlePath.rfind("/usr/", 0) == 0 && bundlePath.rfind("/usr/local/", 0) != 0;
}

bool installLocationAllowed(const std::string& bundlePath, bool parentWritable) {
    return parentWritable && !packageManaged(bundlePath);
}

std::string bundleParent(const std::string& path) { return parentFolder(path); }

std::string updateFolder(const std::string& tempDirectory, std::int64_t pid) {
    std::string base = tempDirectory.empty() ? "/tmp" : tempDirectory;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? "" : base) + "/ondix-update-" + std::to_string(pid);
}

std::string workFolder(const std::string& bundlePath, bool besideUsable, const std::string& tempDirectory,
                       std::int64_t pid) {
    if (!besideUsable) return updateFolder(tempDirectory, pid);
    std::string parent = bundleParent(bundlePath);
    return (parent == "/" ? "" : parent) + "/.orvell-update-" + std::to_string(pid);
}

namespace {
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}
}  // namespace

std::optional<std::int64_t> bundleBuild(const std::optional<std::string>& infoJson) {
    if (!infoJson) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(*infoJson, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("CFBundleVersion");
    if (it == doc.end()) return std::nullopt;
    if (it->is_string()) return decimal(it->get_ref<const std::string&>());
    if (it->is_number_unsigned()) return decimal(std::to_string(it->get<std::uint64_t>()));
    return std::nullopt;
}

std::optional<std::int64_t> signedBuild(const std::string& trustedComment) {
    // Words separated by spaces; the word after "build" is the build, and it must be the only one.
    std::vector<std::string_view> words;
    std::string_view rest = trustedComment;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        if (space != 0) words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    std::optional<std::int64_t> found;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "build") continue;
        auto n = decimal(words[i + 1]);
        if (!n || found) return std::nullopt;
        found = n;
    }
    return found;
}

bool installableBuild(std::optional<std::int64_t> signedBuild, std::optional<std::int64_t> bundleBuild,
                      std::int64_t running, std::optional<std::int64_t> offered) {
    if (!signedBuild || !bundleBuild || *signedBuild != *bundleBuild) return false;
    if (*bundleBuild <= running) return false;
    return !offered || *offered == *bundleBuild;
}

std::optional<SwapOutcome> parseSwapOutcome(const std::optional<std::string>& text) {
    if (!text || text->rfind("failed ", 0) != 0) return std::nullopt;
    auto nl = text->find('\n');
    std::string first = text->substr(7, nl == std::string::npos ? std::string::npos : nl - 7);
    auto build = decimal(first);
    if (!build) return std::nullopt;
    SwapOutcome out;
    out.build = *build;
    if (nl != std::string::npos) {
        out.reason = text->substr(nl + 1);
        while (!out.reason.empty() && (out.reason.back() == '\n' || out.reason.back() == '\r')) out.reason.pop_back();
    }
    return out;
}

std::optional<std::int64_t> leftoverPid(const std::string& name) {
    for (std::string_view prefix : {"Orvell.app.old-", "Orvell.app.new-", ".orvell-update-", "ondix-update-"}) {
        if (name.rfind(prefix, 0) == 0) return decimal(std::string_view(name).substr(prefix.size()));
    }
    return std::nullopt;
}

std::string swapScript(std::int64_t pid) {
    // The installed bundle is never away: the new one is placed beside it and flushed to disk, then the two
    // change places in one atomic exchange. The old one stays beside it until the new build has shown its
    // window; a new build that does not is stopped and the old one exchanged back.
    const std::string start = std::to_string(kStartSeconds * 5);
    return "app=$1 fresh=$2 work=$3 result=$4 build=$5\n"
           "ended() { s=$(cat \"/proc/$1/stat\" 2>/dev/null) || return 0; s=${s##*\")\"}; s=${s# }; "
           "[ \"${s%% *}\" = Z ]; }\n"
           "failed() {\n"
           "  echo \"orvell update: $1\" >&2\n"
           "  mkdir -p -- \"${result%/*}\" && printf 'failed %s\\n%s\\n' \"$build\" \"$1\" >\"$result.part\" &&\n"
           "    mv -f -- \"$result.part\" \"$result\"\n"
           "}\n"
           "exchange() { " + std::string(kExchangeVariable) + "=1 \"$1/orvell\" \"$2\" \"$3\"; }\n"
           "while ! ended " + std::to_string(pid) + "; do sleep 0.3; done\n"
           // The new build reports its window inside the old bundle's folder: a launch clears stale work
           // folders, but never the folder of a swap that still runs.
           "stage=\"$app.old-$$\"; ready=\"$stage/.started\"\n"
           "rm -rf -- \"$stage\"\n"
           "if ! mv -- \"$fresh\" \"$stage\"; then\n"
           "  rm -rf -- \"$stage\"\n"
           "  failed 'the new build could not be placed beside the installed one'\n"
           "  \"$app/orvell\" </dev/null &\n"
           "elif ! sync -f -- \"$stage\" || ! exchange \"$app\" \"$stage\" \"$app\"; then\n"
           "  rm -rf -- \"$stage\"\n"
           "  failed 'the new build could not take the place of the installed one'\n"
           "  \"$app/orvell\" </dev/null &\n"
           "else\n"
           "  sync -f -- \"$app\"\n"
           "  " + std::string(kStartedVariable) + "=\"$ready\" \"$app/orvell\" </dev/null & child=$!\n"
           "  i=0\n"
           "  while [ ! -e \"$ready\" ] && ! ended $child && [ $i -lt " + start + " ]; do sleep 0.2; i=$((i+1)); done\n"
           "  if [ -e \"$ready\" ]; then\n"
           "    rm -rf -- \"$stage\"\n"
           "  else\n"
           "    kill $child 2>/dev/null; i=0\n"
           "    while ! ended $child && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done\n"
           "    kill -9 $child 2>/dev/null\n"
           "    if exchange \"$stage\" \"$stage\" \"$app\"; then\n"
           "      rm -f -- \"$app/.started\"; sync -f -- \"$app\"; rm -rf -- \"$stage\"\n"
           "    fi\n"
           "    failed 'the new build did not show its window within " + std::to_string(kStartSeconds) + " seconds'\n"
           "    \"$app/orvell\" </dev/null &\n"
           "  fi\n"
           "fi\n"
           "rm -rf -- \"$work\"\n";
}

std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp, const std::string& resultFile, std::int64_t build) {
    return {"/bin/sh", "-c", swapScript(pid), "sh", installed, fresh, temp, resultFile, std::to_string(build)};
}

std::vector<std::string> relaunchEnvironment(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        if (name != "ONDIX_UPDATE_NOW" && name != kStartedVariable && name != kExchangeVariable)
            out.push_back(name + "=" + value);
    return out;
}

Updater::Updater(std::weak_ptr<AppDelegate> app, Shell& shell, System& system, MainQueue& queue, UpdateNet& net,
                 UpdateMachine& machine, std::string publicKey)
    : app_(std::move(app)),
      shell_(shell),
      system_(system),
      queue_(queue),
      net_(net),
      machine_(machine),
      publicKey_(std::move(publicKey)) {}

void Updater::checkUpdate(bool quiet) {
    auto app = app_.lock();
    if (!app) return;
    std::weak_ptr<Updater> weak = weak_from_this();
    MainQueue* queue = &queue_;
    net_.fetch(app->values().UPDATE_JSON, kCheckTimeoutSeconds, kMaxManifestBytes,
               [weak, queue, quiet](FetchResult result) {
        queue->post([weak, quiet, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            auto app = self->app_.lock();
            if (!app) return;
            const auto& v = app->values();
            CheckOutcome outcome = decideCheck(result.body, result.error, quiet, v.BUILD, v.VERSION, self->failedBuild_);
            switch (outcome.kind) {
                case CheckOutcome::Kind::Nothing: break;
                case CheckOutcome::Kind::Alert: self->shell_.alert(outcome.message, outcome.informative); break;
                case CheckOutcome::Kind::Offer: {
                    // The launch's own check comes by itself, perhaps mid-show: its offer must never be
                    // accepted by a key meant for the page.
                    Shell::Question offer{outcome.message, outcome.informative, outcome.buttons, quiet};
                    std::int64_t build = outcome.build;
                    self->shell_.ask(offer, [weak, build](int answer) {
                        if (auto s = weak.lock(); s && answer == 0) s->doUpdate(build);
                    });
                    break;
                }
            }
        });
    });
}

void Updater::doUpdate(std::optional<std::int64_t> offered) {
    auto app = app_.lock();
    if (!app || app->updating) return;
    app->updating = true;
    std::string bundle = system_.bundlePath();
    // Beside the installed bundle when the install could go there at all: the same file system as the
    // bundle, so the swap renames instead of copying. Else the temporary directory.
    bool beside = installLocationAllowed(bundle, machine_.writable(bundleParent(bundle))) &&
                  installLocationUsable(system_.readFile(bundle + "/Info.json"), true);
    std::string temp = workFolder(bundle, beside, machine_.tempDirectory(), machine_.processId());
    machine_.removeTree(temp);
    bool ours = machine_.makePrivateFolder(temp);
    work_ = ours ? temp : std::string();
    if (app->window) app->window->setTitle(kInstallingTitle);
    // Without the publisher's key nothing downloaded could be trusted: say so before fetching anything.
    if (publicKey_.empty()) return fail(kNoKeyText);
    // Someone else's folder under that name (a link planted in a shared temporary directory) is never used.
    if (!ours) return fail(kDownloadFailed);

    Environment env = system_.environment();
    std::weak_ptr<Updater> weak = weak_from_this();
    int attempt = ++attempt_;
    downloading_ = true;
    MainQueue* queue = &queue_;
    // The whole transfer has a deadline; a late answer of the abandoned one is ignored.
    queue_.postAfter(kDownloadDeadlineSeconds, [weak, attempt] {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt || !self->downloading_) return;
        self->downloading_ = false;
        self->net_.cancelDownload();
        self->fail(kDownloadFailed);
    });
    net_.download(app->values().UPDATE_ZIP, temp + "/u.zip", kDownloadTimeoutSeconds,
                  [weak, queue, temp, env, bundle, offered, attempt](DownloadResult result) {
                      queue->post([weak, temp, env, bundle, offered, attempt, result = std::move(result)] {
                          auto self = weak.lock();
                          if (!self || self->attempt_ != attempt || !self->downloading_) return;
                          self->downloading_ = false;
                          if (!result.haveFile) return self->fail(result.error.value_or(kDownloadFailed));
                          self->downloaded(temp, env, bundle, offered, attempt);
                      });
                  });
}

void Updater::downloaded(const std::string& temp, const Environment& env, const std::string& bundle,
                         std::optional<std::int64_t> offered, int) {
    auto app = app_.lock();
    if (!app) return;
    std::weak_ptr<Updater> weak = weak_from_this();
    MainQueue* queue = &queue_;
    net_.fetch(app->values().UPDATE_ZIP + ".minisig", kDownloadTimeoutSeconds, kMaxSignatureBytes,
               [weak, queue, temp, env, bundle, offered](FetchResult result) {
        // The transport answers on any thread.
        queue->post([weak, temp, env, bundle, offered, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            // A signature the server does not have is an archive nobody vouches for; one past the limit is
            // no signature.
            if (result.tooLarge || (result.body && result.body->size() > kMaxSignatureBytes))
                return self->fail(kBadArchive);
            if (!result.body) return self->fail(result.error.value_or(kBadArchive));
            self->machine_.runInBackground([weak, temp, sig = *result.body, env, bundle, offered] {
                if (auto s = weak.lock()) s->install(temp, sig, env, bundle, offered);
            });
        });
    });
}

void Updater::install(const std::string& temp, const std::string& signature, const Environment& env,
                      const std::string& bundle, std::optional<std::int64_t> offered) {
    auto app = app_.lock();
    if (!app) return;
    const std::int64_t running = app->values().BUILD;
    const std::string zip = temp + "/u.zip";
    // Verified before a single entry is unpacked: nothing from an unsigned archive reaches the disk.
    if (!machine_.verifySignature(zip, signature, publicKey_)) return fail(kBadArchive);
    // The publisher signed the build along with the archive: an old signed archive cannot pass for a new one,
    // whatever the manifest says.
    auto parsed = minisign::parseSignature(signature);
    auto signedAs = parsed ? signedBuild(parsed->trustedComment) : std::nullopt;
    if (!installableBuild(signedAs, signedAs, running, offered)) return fail(kBadArchive);
    switch (machine_.unpack(zip, temp + "/x", bundleParent(bundle))) {
        case UnpackStatus::NotStarted: return fail(kUnpackFailed);
        // A disk too full for the new build fails as any archive that cannot be unpacked (standard error says
        // which it was).
        case UnpackStatus::NoSpace:
        case UnpackStatus::Refused: return fail(kBadArchive);
        case UnpackStatus::Ok: break;
    }
    const std::string fresh = temp + "/x/" + kBundleName;
    if (!machine_.isBundle(fresh)) return fail(kBadArchive);
    if (!installableBuild(signedAs, bundleBuild(system_.readFile(fresh + "/Info.json")), running, offered))
        return fail(kBadArchive);
    // A bundle the package manager installed is its to replace, whatever the permissions say.
    bool writable = machine_.writable(bundleParent(bundle));
    if (!installLocationAllowed(bundle, writable) ||
        !installLocationUsable(system_.readFile(bundle + "/Info.json"), writable))
        return fail(kLocationText);
    std::int64_t pid = machine_.processId();
    if (!machine_.startDetached(swapCommand(pid, bundle, fresh, temp, machine_.resultFile(), *signedAs),
                                relaunchEnvironment(env)))
        return fail(kSwapFailed);
    // The script waits for this process to end: quit through the normal path (keep-awake is released there).
    std::weak_ptr<AppDelegate> weakApp = app_;
    Shell* shell = &shell_;
    queue_.post([weakApp, shell] {
        if (weakApp.lock()) shell->terminate();
    });
}

void Updater::launched() {
    // What interrupted installs left: bundles beside this one and work folders of processes that ended.
    std::string bundle = system_.bundlePath();
    for (const std::string& folder : {bundleParent(bundle), machine_.tempDirectory()}) {
        for (const auto& name : machine_.listFolder(folder)) {
            bool here = folder == bundleParent(bundle);
            bool kind = here ? name.rfind("ondix-update-", 0) != 0 : name.rfind("ondix-update-", 0) == 0;
            auto pid = leftoverPid(name);
            if (!kind || !pid || *pid == machine_.processId() || machine_.processRunning(*pid)) continue;
            std::string base = folder;
            while (!base.empty() && base.back() == '/') base.pop_back();
            machine_.removeTree(base + "/" + name);
        }
    }
    const std::string resultPath = machine_.resultFile();
    auto text = system_.readFile(resultPath);
    if (!text) return;
    machine_.removeTree(resultPath);
    auto outcome = parseSwapOutcome(text);
    if (!outcome) return;
    failedBuild_ = outcome->build;
    std::fprintf(stderr, "orvell: the update to build %lld failed: %s\n", static_cast<long long>(outcome->build),
                 outcome->reason.c_str());
    shell_.alert(kUpdateFailed, kSwapUndone);
}

void Updater::fail(const std::string& text) {
    std::weak_ptr<Updater> weak = weak_from_this();
    queue_.post([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        auto app = self->app_.lock();
        if (!app) return;
        app->updating = false;
        if (!self->work_.empty()) self->machine_.removeTree(std::exchange(self->work_, std::string()));
        if (app->window) app->window->setTitle(kIdleTitle);
        self->shell_.alert(kUpdateFailed, text);
    });
}

}  // namespace orvell
