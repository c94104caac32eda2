#include "update/updater.h"

#include "app/packaged.h"
#include "app/relocation.h"
#include "update/update_check.h"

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

std::string swapScript(std::int64_t pid) {
    // The installed bundle stays where it is until the new copy is complete beside it; the two renames are
    // the only moments it is away, and a failed second rename puts it back.
    return "while kill -0 " + std::to_string(pid) +
           " 2>/dev/null; do sleep 0.3; done\n"
           "copy=\"$1.new-$$\"; old=\"$1.old-$$\"\n"
           "rm -rf -- \"$copy\" \"$old\"\n"
           "if cp -PpR -- \"$2\" \"$copy\"; then\n"
           "  if mv -- \"$1\" \"$old\"; then\n"
           "    if mv -- \"$copy\" \"$1\"; then rm -rf -- \"$old\"; else mv -- \"$old\" \"$1\"; fi\n"
           "  fi\n"
           "fi\n"
           "rm -rf -- \"$copy\"\n"
           "\"$1/orvell\" </dev/null &\n"
           "rm -rf -- \"$3\"\n";
}

std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp) {
    return {"/bin/sh", "-c", swapScript(pid), "sh", installed, fresh, temp};
}

std::vector<std::string> relaunchEnvironment(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        if (name != "ONDIX_UPDATE_NOW") out.push_back(name + "=" + value);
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
    net_.fetch(app->values().UPDATE_JSON, kCheckTimeoutSeconds, [weak, queue, quiet](FetchResult result) {
        queue->post([weak, quiet, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            auto app = self->app_.lock();
            if (!app) return;
            const auto& v = app->values();
            CheckOutcome outcome = decideCheck(result.body, result.error, quiet, v.BUILD, v.VERSION);
            switch (outcome.kind) {
                case CheckOutcome::Kind::Nothing: break;
                case CheckOutcome::Kind::Alert: self->shell_.alert(outcome.message, outcome.informative); break;
                case CheckOutcome::Kind::Offer:
                    if (self->shell_.ask(outcome.message, outcome.informative, outcome.buttons) == 0) self->doUpdate();
                    break;
            }
        });
    });
}

void Updater::doUpdate() {
    auto app = app_.lock();
    if (!app || app->updating) return;
    app->updating = true;
    std::string temp = updateFolder(machine_.tempDirectory(), machine_.processId());
    machine_.removeTree(temp);
    bool ours = machine_.makePrivateFolder(temp);
    if (app->window) app->window->setTitle(kInstallingTitle);
    // Without the publisher's key nothing downloaded could be trusted: say so before fetching anything.
    if (publicKey_.empty()) return fail(kNoKeyText);
    // Someone else's folder under that name (a link planted in a shared temporary directory) is never used.
    if (!ours) return fail(kDownloadFailed);

    Environment env = system_.environment();
    std::string bundle = system_.bundlePath();
    std::weak_ptr<Updater> weak = weak_from_this();
    net_.download(app->values().UPDATE_ZIP, temp + "/u.zip", kDownloadTimeoutSeconds,
                  [weak, temp, env, bundle](DownloadResult result) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (!result.haveFile) return self->fail(result.error.value_or(kDownloadFailed));
                      self->downloaded(temp, env, bundle);
                  });
}

void Updater::downloaded(const std::string& temp, const Environment& env, const std::string& bundle) {
    auto app = app_.lock();
    if (!app) return;
    std::weak_ptr<Updater> weak = weak_from_this();
    net_.fetch(app->values().UPDATE_ZIP + ".minisig", kDownloadTimeoutSeconds,
               [weak, temp, env, bundle](FetchResult result) {
                   auto self = weak.lock();
                   if (!self) return;
                   // A signature the server does not have is an archive nobody vouches for.
                   if (!result.body) return self->fail(result.error.value_or(kBadArchive));
                   self->machine_.runInBackground([weak, temp, sig = std::move(*result.body), env, bundle] {
                       if (auto s = weak.lock()) s->install(temp, sig, env, bundle);
                   });
               });
}

void Updater::install(const std::string& temp, const std::string& signature, const Environment& env,
                      const std::string& bundle) {
    const std::string zip = temp + "/u.zip";
    // Verified before a single entry is unpacked: nothing from an unsigned archive reaches the disk.
    if (!machine_.verifySignature(zip, signature, publicKey_)) return fail(kBadArchive);
    switch (machine_.unpack(zip, temp + "/x")) {
        case UnpackStatus::NotStarted: return fail(kUnpackFailed);
        case UnpackStatus::Refused: return fail(kBadArchive);
        case UnpackStatus::Ok: break;
    }
    const std::string fresh = temp + "/x/" + kBundleName;
    if (!machine_.isBundle(fresh)) return fail(kBadArchive);
    // A bundle the package manager installed is its to replace, whatever the permissions say.
    bool writable = machine_.writable(bundleParent(bundle));
    if (!installLocationAllowed(bundle, writable) ||
        !installLocationUsable(system_.readFile(bundle + "/Info.json"), writable))
        return fail(kLocationText);
    std::int64_t pid = machine_.processId();
    if (!machine_.startDetached(swapCommand(pid, bundle, fresh, temp), relaunchEnvironment(env)))
        return fail(kSwapFailed);
    // The script waits for this process to end: quit through the normal path (keep-awake is released there).
    std::weak_ptr<AppDelegate> app = app_;
    Shell* shell = &shell_;
    queue_.post([app, shell] {
        if (app.lock()) shell->terminate();
    });
}

void Updater::fail(const std::string& text) {
    std::weak_ptr<Updater> weak = weak_from_this();
    queue_.post([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        auto app = self->app_.lock();
        if (!app) return;
        app->updating = false;
        if (app->window) app->window->setTitle(kIdleTitle);
        self->shell_.alert(kUpdateFailed, text);
    });
}

}  // namespace orvell
