#include "update/updater.h"

#include "app/packaged.h"
#include "app/relocation.h"
#include "update/install_rules.h"
#include "update/minisign.h"
#include "update/swap_script.h"
#include "update/update_check.h"

#include <cstdio>
#include <utility>
#include <string_view>

namespace orvell {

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
    if (!app || !app->beginUpdate()) return;
    std::string bundle = system_.bundlePath();
    // Beside the installed bundle when the install could go there at all: the same file system as the
    // bundle, so the swap renames instead of copying. Else the temporary directory.
    bool beside = installLocationAllowed(bundle, machine_.writable(bundleParent(bundle))) &&
                  installLocationUsable(system_.readFile(bundle + "/Info.json"), true);
    std::string temp = workFolder(bundle, beside, machine_.tempDirectory(), machine_.processId());
    machine_.removeTree(temp);
    bool ours = machine_.makePrivateFolder(temp);
    work_ = ours ? temp : std::string();
    if (auto* window = app->mainWindow()) window->setTitle(kInstallingTitle);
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
        app->endUpdate();
        if (!self->work_.empty()) self->machine_.removeTree(std::exchange(self->work_, std::string()));
        if (auto* window = app->mainWindow()) window->setTitle(kIdleTitle);
        self->shell_.alert(kUpdateFailed, text);
    });
}

}  // namespace orvell
