#include "app/app_delegate.h"

#include <chrono>

#include "app/relocation.h"
#include "app/self_test.h"
#include "bridge/base64.h"
#include "bridge/callbacks.h"
#include "bridge/loop_timing.h"
#include "files/file_address.h"
#include "web/downloads.h"
#include "web/offline_page.h"

namespace orvell {

UpdatePlan planUpdate(const Environment& env) {
    auto it = env.find("ONDIX_UPDATE_NOW");
    if (it != env.end() && it->second == "1") return {true, 2.0};
    return {false, 8.0};
}

AppDelegate::AppDelegate(LaunchValues values, Shell& shell, System& system, MainQueue& queue, Services services,
                         std::optional<std::string> midiShimResource, OwnerWork work)
    : openDelivery(openKeys, queue,
                   [this]() -> WebHost* {
                       // Files go only to a page of the server; the offline page is the program's own.
                       return web && web->showsServerPage() && !lastFailed ? web : nullptr;
                   }),
      values_(std::move(values)),
      server_(parseHostSetting(values_.HOST)),
      shell_(shell),
      system_(system),
      queue_(queue),
      services_(services),
      work_(std::move(work)),
      midiShimResource_(std::move(midiShimResource)),
      dispatcher_(bridgeTargets()) {
    openDelivery.use(services_.files, services_.fileWorker);
    if (!work_.clock) {
        work_.clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

BridgeTargets AppDelegate::bridgeTargets() {
    // The main views come at launch (setMainViews).
    BridgeTargets t;
    t.queue = &queue_;
    t.midi = services_.midi;
    t.udp = services_.udp;
    t.art = services_.art;
    t.audioIn = services_.audioIn;
    t.video = services_.video;
    t.mic = services_.mic;
    t.stageWins = &stageWins;
    t.openKeys = &openKeys;
    t.fileWorker = services_.fileWorker;
    t.menus = this;
    t.alive = alive_;
    return t;
}

void AppDelegate::setMainViews(WebHost* mainWeb, WindowControl* mainWindow) {
    web = mainWeb;
    window = mainWindow;
    dispatcher_.targets().web = web;
    dispatcher_.targets().window = window;
}

void AppDelegate::menusDefined(nlohmann::json defs) {
    webMenus = std::move(defs);
    buildMenu();
}

void AppDelegate::doUpdate() {
    if (work_.updates) work_.updates->doUpdate();
}

void AppDelegate::checkUpdate(bool quiet) {
    if (work_.updates) work_.updates->checkUpdate(quiet);
}

void AppDelegate::setAwake(bool on) {
    if (work_.menus) work_.menus->setAwake(on);
}

void AppDelegate::releaseAwake() {
    if (work_.menus) work_.menus->releaseAwake();
}

void AppDelegate::buildMenu() {
    if (work_.menus) work_.menus->buildMenu();
}

void AppDelegate::deliverOpen(int attempt) { openDelivery.deliverOpen(attempt); }

bool AppDelegate::beginUpdate() {
    if (updating) return false;
    updating = true;
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    Environment env = system_.environment();
    // 1. A copy under another name moves to "Orvell.app" and starts again from there.
    if (relocateIfNeeded(system_, shell_, env)) return;

    // 2. Timing priority for the rest of the process.
    shell_.beginActivity();

    // 3-4. Web engine configuration and the main web view.
    WebViewConfig config;
    config.userScript = midiShimScript(midiShimResource_, values_.VERSION);
    config.handlers = {"midi", "native"};
    config.applicationName = kUserAgentPrefix + values_.VERSION;
    WebHost* mainWeb = shell_.createMainWebView(config);

    // 5. The main window.
    setMainViews(mainWeb, shell_.createMainWindow(mainWeb, MainWindowConfig{}));

    // 6. Service wiring: device events reach the page only through the main queue.
    wireServices();

    // 7. Menu bar.
    buildMenu();

    // 8. Exactly one update task; it holds the owner strongly.
    UpdatePlan plan = planUpdate(env);
    auto self = shared_from_this();
    if (plan.installNow) {
        queue_.postAfter(plan.delaySeconds, [self] { self->doUpdate(); });
    } else {
        queue_.postAfter(plan.delaySeconds, [self] { self->checkUpdate(true); });
    }

    // 9. Keep-awake as stored.
    setAwake(keepAwake);

    // 10-12. Start page, front, opened files.
    web->loadRequest(values_.START, kStartTimeoutSeconds);
    shell_.activate();
    deliverOpen(0);
}

void AppDelegate::wireServices() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainQueue* queue = &queue_;
    if (services_.midi) {
        // The MIDI service already calls these on the main thread.
        services_.midi->onIn = [weak](const std::string& id, const Bytes& bytes, std::int64_t timestamp) {
            auto self = weak.lock();
            if (self && self->web) self->web->evaluate(midiInCall(id, bytes, timestamp));
        };
        services_.midi->onChange = [weak] {
            if (auto self = weak.lock()) self->dispatcher_.pushMidiList();
        };
        services_.midi->start();
    }
    if (services_.udp) {
        services_.udp->onIn = [weak, queue](std::string host, std::uint16_t port, Bytes data) {
            // Runs on the service's thread: encode there, touch the owner only on the main thread.
            queue->post([weak, host = std::move(host), port, b64 = base64Encode(data)] {
                auto self = weak.lock();
                if (self && self->web) self->web->evaluate(udpCall(host, port, b64));
            });
        };
    }
    if (services_.art) {
        services_.art->onIn = [weak, queue](std::string host, Bytes data) {
            queue->post([weak, host = std::move(host), b64 = base64Encode(data)] {
                auto self = weak.lock();
                if (self && self->web) self->web->evaluate(artCall(host, b64));
            });
        };
    }
}

void AppDelegate::openURLs(const std::vector<std::string>& uris) {
    openDelivery.addFiles(uris);
    shell_.activate();
    deliverOpen(0);
}

std::optional<OpenedFile> AppDelegate::fileForAddress(std::string_view uri, std::string_view viewUri) const {
    if (!senderAllowed(viewUri, server_)) return std::nullopt;
    auto key = keyFromAddress(uri);
    if (!key) return std::nullopt;
    return openKeys.file(*key);
}

void AppDelegate::applicationWillTerminate() {
    if (sleepID != 0) {
        releaseAwake();
        sleepID = 0;
    }
}

void AppDelegate::userContentController(std::string_view handler, std::string_view bodyJson) {
    loop_timing::Scope timing("message", handler);
    dispatcher_.receive(handler, bodyJson);
}

void AppDelegate::mainDocumentChanged(bool serverPage) {
    if (!serverPage) {
        if (services_.audioIn) services_.audioIn->stopAll();
        openDelivery.pageGone();
        return;
    }
    deliverOpen(0);
}

Policy AppDelegate::decidePolicyForNavigationAction(const std::optional<std::string>& url, bool shouldDownload,
                                                    bool userGesture) {
    NavigationSource source{userGesture, web != nullptr && web->showsServerPage(),
                            web != nullptr && web->inputInServerDocument()};
    ActionDecision d = decideNavigationAction(url, shouldDownload, server_, source);
    if (url && d.policy != Policy::Cancel) {
        constexpr std::size_t kKept = 16;
        recentNavigations_.emplace_back(*url, source.userGesture && source.serverPage && source.inputInServerDocument);
        if (recentNavigations_.size() > kKept) recentNavigations_.pop_front();
    }
    if (d.openExternally) shell_.openExternally(*d.openExternally);
    return d.policy;
}

Policy AppDelegate::decidePolicyForNavigationResponse(bool canShowMimeType,
                                                      const std::optional<std::string>& disposition) {
    return decideNavigationResponse(canShowMimeType, disposition);
}

void AppDelegate::didFinishNavigation() {
    if (offlineLoading_) {
        // The offline page itself finished: it still stands in for the failed load, so a reload must load
        // the start page again (with its time limit), not reload this page.
        offlineLoading_ = false;
        runTest();
        return;
    }
    lastFailed = false;
    // Files that waited for a page of the server go now.
    if (web && web->showsServerPage()) deliverOpen(0);
    runTest();
}

void AppDelegate::didFailNavigation(int code, const std::string& description) {
    if (code == kCancelledCode) return;
    showOffline(code, description);
}

void AppDelegate::showOffline(int code, const std::string& description) {
    if (code == kCancelledCode || !web) return;
    lastFailed = true;
    offlineLoading_ = true;
    web->loadHtml(offlinePageHtml(description, values_.START), values_.START);
}

void AppDelegate::webProcessTerminated(const std::string& reason) {
    if (!web) return;
    // Captures the dead page started would stream to nobody, and the new page knows nothing of them.
    // Everything else (sockets, MIDI, opened files, menus) belongs to the program and stays.
    if (services_.audioIn) services_.audioIn->stopAll();
    // An attempt out to the dead page never gets its answer: its files wait for the page that comes next.
    openDelivery.pageGone();
    double now = work_.clock();
    while (!restarts_.empty() && now - restarts_.front() >= kRestartWindowSeconds) restarts_.pop_front();
    if (restarts_.size() >= kMaxRestarts) {
        // Dying again and again: say so instead of looping. The offline page's button tries once more.
        restarts_.clear();
        showOffline(kWebProcessGoneCode, reason);
        return;
    }
    restarts_.push_back(now);
    lastFailed = false;
    offlineLoading_ = false;
    web->loadRequest(values_.START, kStartTimeoutSeconds);
}

DownloadStart AppDelegate::downloadWillBegin(const std::string& uri) {
    bool byOperator = false;
    for (auto it = recentNavigations_.rbegin(); it != recentNavigations_.rend(); ++it) {
        if (it->first == uri) {
            byOperator = it->second;
            break;
        }
    }
    return decideDownload({web != nullptr && web->showsServerPage(), web != nullptr && web->allFramesOfServer(),
                           byOperator});
}

void AppDelegate::downloadDidFail(const std::string& description) {
    shell_.alertSheet(downloadFailedText(description));
}

void AppDelegate::runTest() {
    if (tested) return;
    Environment env = system_.environment();
    auto script = env.find("ONDIX_TEST");
    if (script == env.end()) return;
    auto text = system_.readFile(script->second);
    if (!text || !isValidUtf8(*text)) return;
    tested = true;
    auto self = shared_from_this();
    queue_.postAfter(kSelfTestDelaySeconds, [self, body = selfTestBody(*text), env] {
        if (!self->web) return;
        self->web->callAsync(body, [self, env](const ScriptResult& result) {
            auto out = env.find("ONDIX_TEST_OUT");
            self->system_.writeFileAtomic(out == env.end() ? kDefaultTestOut : out->second, selfTestOutcome(result));
            if (env.count("ONDIX_TEST_QUIT")) self->shell_.terminate();
        });
    });
}

}  // namespace orvell
