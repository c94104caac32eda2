#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_delegate.h"
#include "fakes.h"
#include "update/updater.h"

using namespace orvell;
using namespace orvell::testing;

namespace {

struct FakeNet final : UpdateNet {
    std::vector<std::pair<std::string, std::function<void(FetchResult)>>> fetches;
    std::vector<std::pair<std::string, std::string>> downloads;  // url, path
    std::vector<std::function<void(DownloadResult)>> downloadDone;
    std::vector<double> timeouts;
    void fetch(const std::string& url, double timeout, std::function<void(FetchResult)> done) override {
        timeouts.push_back(timeout);
        fetches.emplace_back(url, std::move(done));
    }
    void download(const std::string& url, const std::string& path, double,
                  std::function<void(DownloadResult)> done) override {
        downloads.emplace_back(url, path);
        downloadDone.push_back(std::move(done));
    }
};

struct FakeMachine final : UpdateMachine {
    std::vector<std::string> calls;
    bool ours = true;
    bool signatureOk = true;
    UnpackStatus unpacked = UnpackStatus::Ok;
    bool bundle = true;
    bool canWrite = true;
    bool spawns = true;
    std::vector<std::string> argv, env;
    std::vector<std::function<void()>> background;
    std::string tempDirectory() override { return "/tmp/"; }
    std::int64_t processId() override { return 4711; }
    void removeTree(const std::string& p) override { calls.push_back("remove " + p); }
    bool makePrivateFolder(const std::string& p) override {
        calls.push_back("mkdir " + p);
        return ours;
    }
    UnpackStatus unpack(const std::string& z, const std::string& f) override {
        calls.push_back("unpack " + z + " " + f);
        return unpacked;
    }
    bool isBundle(const std::string& p) override {
        calls.push_back("bundle? " + p);
        return bundle;
    }
    bool writable(const std::string& f) override {
        calls.push_back("writable? " + f);
        return canWrite;
    }
    bool verifySignature(const std::string& f, const std::string& s, const std::string& k) override {
        calls.push_back("verify " + f + " " + s + " " + k);
        return signatureOk;
    }
    bool startDetached(const std::vector<std::string>& a, const std::vector<std::string>& e) override {
        calls.push_back("start");
        argv = a;
        env = e;
        return spawns;
    }
    void runInBackground(std::function<void()> task) override { background.push_back(std::move(task)); }
};

struct UpdaterTest : ::testing::Test {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    FakeNet net;
    FakeMachine machine;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<Updater> updater;

    void SetUp() override { make("RWTkey"); }

    void make(const std::string& key) {
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"14"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
        app->window = &shell.mainWindow;
        sys.bundle = "/opt/show/Orvell.app";
        sys.env = {{"HOME", "/root"}, {"ONDIX_UPDATE_NOW", "1"}, {"ONDIX_TEST", "/t.js"}};
        updater = std::make_shared<Updater>(app, shell, sys, queue, net, machine, key);
        app->doUpdate = [u = std::weak_ptr<Updater>(updater)] { if (auto s = u.lock()) s->doUpdate(); };
    }

    // Runs the install to its end with the transport answering as given.
    void runInstall(DownloadResult download, FetchResult signature) {
        updater->doUpdate();
        queue.runPending();
        if (net.downloadDone.empty()) return;
        net.downloadDone.back()(download);
        queue.runPending();
        if (net.fetches.empty()) return;
        net.fetches.back().second(signature);
        queue.runPending();
        for (std::size_t i = 0; i < machine.background.size(); ++i) machine.background[i]();
        queue.runPending();
    }
};

}  // namespace

TEST_F(UpdaterTest, OfferAcceptedStartsTheInstallAndDeclinedDoesNothing) {
    shell.answer = 0;
    updater->checkUpdate(true);
    ASSERT_EQ(net.fetches.size(), 1u);
    EXPECT_EQ(net.fetches[0].first, "https://cue.example/cue/ondix-linux.json");
    EXPECT_EQ(net.timeouts[0], 15.0);
    FetchResult offer;
    offer.body = R"({"build":15,"name":"1.5"})";
    net.fetches[0].second(offer);
    EXPECT_TRUE(shell.alerts.empty());  // the answer is handled on the main queue, not in the transport
    queue.runPending();
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_EQ(shell.alerts[0].kind, "ask");
    EXPECT_EQ(shell.alerts[0].message, "새 판 1.5 이 있어요 (지금 1.4)");
    ASSERT_EQ(net.downloads.size(), 1u);
    EXPECT_EQ(net.downloads[0], std::make_pair(std::string("https://cue.example/cue/ondix-linux.zip"),
                                               std::string("/tmp/ondix-update-4711/u.zip")));

    for (int declined : {1, -1}) {
        shell.answer = declined;
        updater->checkUpdate(false);
        FetchResult again;
        again.body = R"({"build":15})";
        net.fetches.back().second(again);
        queue.runPending();
    }
    EXPECT_EQ(net.downloads.size(), 1u);
}

TEST_F(UpdaterTest, TwoChecksAtOnceMakeTwoRequestsAndTwoAlerts) {
    updater->checkUpdate(false);
    updater->checkUpdate(false);
    ASSERT_EQ(net.fetches.size(), 2u);
    FetchResult current, down;
    current.body = R"({"build":14})";
    down.error = "Connection refused";
    net.fetches[1].second(current);
    net.fetches[0].second(down);
    queue.runPending();
    ASSERT_EQ(shell.alerts.size(), 2u);
    EXPECT_EQ(shell.alerts[0].message, "최신 판이에요");
    EXPECT_EQ(shell.alerts[1].message, "업데이트 확인 실패");
    EXPECT_EQ(shell.alerts[1].text, "사이트에 연결하지 못했어요. 인터넷을 확인해 주세요.\nConnection refused");
}

TEST_F(UpdaterTest, InstallHandsOverToTheSwapScriptAndQuits) {
    DownloadResult download;
    download.haveFile = true;
    FetchResult signature;
    signature.body = "sig";
    runInstall(download, signature);
    EXPECT_TRUE(app->updating);
    EXPECT_EQ(shell.mainWindow.name, "Orvell — 새 판 받는 중…");
    ASSERT_EQ(net.fetches.size(), 1u);
    EXPECT_EQ(net.fetches[0].first, "https://cue.example/cue/ondix-linux.zip.minisig");
    const std::string temp = "/tmp/ondix-update-4711";
    EXPECT_EQ(machine.calls, (std::vector<std::string>{
                                 "remove " + temp, "mkdir " + temp, "verify " + temp + "/u.zip sig RWTkey",
                                 "unpack " + temp + "/u.zip " + temp + "/x", "bundle? " + temp + "/x/Orvell.app",
                                 "writable? /opt/show", "start"}));
    EXPECT_EQ(machine.argv, swapCommand(4711, "/opt/show/Orvell.app", temp + "/x/Orvell.app", temp));
    EXPECT_EQ(machine.env, (std::vector<std::string>{"HOME=/root", "ONDIX_TEST=/t.js"}));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
    EXPECT_TRUE(shell.alerts.empty());
}

TEST_F(UpdaterTest, EveryFailureLeavesTheProgramRunningWithItsAlert) {
    const char* bad = "받은 파일이 이상해요";
    // Absent texts are nullptr: the download's file and error, the signature's body and error.
    struct Case {
        const char* what;
        std::function<void(UpdaterTest&)> arrange;
        bool haveFile;
        const char* downloadError;
        const char* signature;
        const char* signatureError;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"download error", {}, false, "Connection refused", "sig", nullptr, "Connection refused"},
        {"no file, no error", {}, false, nullptr, "sig", nullptr, "받기 실패"},
        {"signature not served", {}, true, nullptr, nullptr, nullptr, bad},
        {"signature fetch error", {}, true, nullptr, nullptr, "Connection reset", "Connection reset"},
        {"signature wrong", [](UpdaterTest& t) { t.machine.signatureOk = false; }, true, nullptr, "sig", nullptr, bad},
        {"unpacker not set up", [](UpdaterTest& t) { t.machine.unpacked = UnpackStatus::NotStarted; }, true, nullptr, "sig", nullptr, "풀기 실패"},
        {"entry refused", [](UpdaterTest& t) { t.machine.unpacked = UnpackStatus::Refused; }, true, nullptr, "sig", nullptr, bad},
        {"no bundle inside", [](UpdaterTest& t) { t.machine.bundle = false; }, true, nullptr, "sig", nullptr, bad},
        {"folder not writable", [](UpdaterTest& t) { t.machine.canWrite = false; }, true, nullptr, "sig", nullptr, kLocationText},
        {"package install", [](UpdaterTest& t) { t.sys.bundle = "/usr/lib/orvell/Orvell.app"; }, true, nullptr, "sig", nullptr, kLocationText},
        {"packaged bundle elsewhere", [](UpdaterTest& t) { t.sys.files[t.sys.bundle + "/Info.json"] = R"({"OrvellPackaged":true})"; }, true, nullptr, "sig", nullptr, kLocationText},
        {"shell does not start", [](UpdaterTest& t) { t.machine.spawns = false; }, true, nullptr, "sig", nullptr, "바꿔 깔기 시작 실패"},
        {"temporary folder not ours", [](UpdaterTest& t) { t.machine.ours = false; }, true, nullptr, "sig", nullptr, "받기 실패"},
        {"no key built in", [](UpdaterTest& t) { t.make(""); }, true, nullptr, "sig", nullptr, kNoKeyText},
    };
    auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    for (const auto& c : cases) {
        machine = FakeMachine{};
        net = FakeNet{};
        shell.alerts.clear();
        shell.calls.clear();
        sys.files.clear();
        make("RWTkey");
        if (c.arrange) c.arrange(*this);
        DownloadResult download;
        download.haveFile = c.haveFile;
        download.error = text(c.downloadError);
        FetchResult signature;
        signature.body = text(c.signature);
        signature.error = text(c.signatureError);
        runInstall(download, signature);
        EXPECT_FALSE(app->updating) << c.what;
        EXPECT_EQ(shell.mainWindow.name, "Orvell") << c.what;
        ASSERT_EQ(shell.alerts.size(), 1u) << c.what;
        EXPECT_EQ(shell.alerts[0].kind, "alert") << c.what;
        EXPECT_EQ(shell.alerts[0].message, "업데이트 실패") << c.what;
        EXPECT_EQ(shell.alerts[0].text, c.text) << c.what;
        EXPECT_TRUE(shell.calls.empty()) << c.what << ": no quit";
        if (c.text != "바꿔 깔기 시작 실패") {
            EXPECT_TRUE(machine.argv.empty()) << c.what << ": no swap";
        }
    }
    // Refusals that need no download fetch nothing.
    EXPECT_TRUE(net.downloads.empty());
}

TEST_F(UpdaterTest, OneInstallAtATimeAndAnotherAfterAFailure) {
    updater->doUpdate();
    updater->doUpdate();
    EXPECT_EQ(net.downloads.size(), 1u);
    DownloadResult refused;
    refused.error = "Connection refused";
    net.downloadDone[0](refused);
    queue.runPending();
    EXPECT_FALSE(app->updating);
    updater->doUpdate();
    EXPECT_EQ(net.downloads.size(), 2u);
    EXPECT_TRUE(app->updating);
}

TEST(UpdateInstall, LocationAndFolderNames) {
    struct Case { const char* bundle; bool writable; bool allowed; };
    const Case cases[] = {
        {"/opt/show/Orvell.app", true, true},         {"/opt/show/Orvell.app", false, false},
        {"/usr/lib/orvell/Orvell.app", true, false},  {"/usr/local/lib/orvell/Orvell.app", true, true},
        {"/home/op/Apps/Orvell.app", true, true},     {"/usr-data/Orvell.app", true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(installLocationAllowed(c.bundle, c.writable), c.allowed) << c.bundle;
    EXPECT_EQ(updateFolder("/tmp", 42), "/tmp/ondix-update-42");
    EXPECT_EQ(updateFolder("/var/tmp/", 42), "/var/tmp/ondix-update-42");
    EXPECT_EQ(updateFolder("", 42), "/tmp/ondix-update-42");
    EXPECT_EQ(bundleParent("/opt/show/Orvell.app"), "/opt/show");
    EXPECT_EQ(bundleParent("/Orvell.app"), "/");
}
