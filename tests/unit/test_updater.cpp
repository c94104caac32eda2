/*
 * Drives the updater through fakes and checks what it asks of them. The transport and the
 * background runner keep their callbacks until a test calls them, and the main queue moves only
 * when the test pumps it, so each step happens exactly where the test puts it. A check goes from
 * manifest fetch to alert to download. An install goes from download to signature fetch, then
 * verification, unpacking and build comparison, and ends with a detached swap command and a quit.
 * An answer takes effect only after its callback is called and the queue is then pumped. Further
 * tests feed tables straight to the location, build number and swap result rules.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>

#include "app/app_delegate.h"
#include "bridge/base64.h"
#include "fakes.h"
#include "update/update_check.h"
#include "update/install_rules.h"
#include "update/swap_script.h"
#include "update/updater.h"

using namespace orvell;
using namespace orvell::testing;

namespace {

// A signature text in minisign's format (the fake machine does the checking) with this trusted comment.
std::string signatureWith(const std::string& trustedComment) {
    // In this format the first block holds 2 algorithm bytes, 8 key id bytes and a 64-byte
    // signature, 74 in all, and the second is a 64-byte signature. The fill values carry no
    // meaning, because the fake verifier only logs the text and returns a preset answer.
    std::vector<std::uint8_t> sig(74, 7), global(64, 9);
    sig[0] = 'E';
    sig[1] = 'D';
    return "untrusted comment: signature\n" + base64Encode(sig) + "\ntrusted comment: " + trustedComment + "\n" +
           base64Encode(global) + "\n";
}

// Records requests and answers none of them by itself. Entry i of the timeouts and limits belongs
// to fetch i, and entry i of the stored completions belongs to download i.
struct FakeNet final : UpdateNet {
    std::vector<std::pair<std::string, std::function<void(FetchResult)>>> fetches;
    std::vector<std::pair<std::string, std::string>> downloads;  // url, path
    // Completions stay here after use, so a test can deliver one late, when the updater has
    // already given up on that download.
    std::vector<std::function<void(DownloadResult)>> downloadDone;
    std::vector<double> timeouts;
    std::vector<std::size_t> limits;
    // Cancelling only counts. It does not call the download's completion, so a test has to send
    // any late result itself.
    int cancelled = 0;
    void fetch(const std::string& url, double timeout, std::size_t maxBytes,
               std::function<void(FetchResult)> done) override {
        timeouts.push_back(timeout);
        limits.push_back(maxBytes);
        fetches.emplace_back(url, std::move(done));
    }
    void cancelDownload() override { ++cancelled; }
    void download(const std::string& url, const std::string& path, double,
                  std::function<void(DownloadResult)> done) override {
        downloads.emplace_back(url, path);
        downloadDone.push_back(std::move(done));
    }
};

// Every preset answer starts as success, so a fresh machine lets an install run through to the
// start of the swap and a test flips just the one answer it is about. The methods that touch
// files, check the signature or start the swap log themselves in order; the plain queries do not.
struct FakeMachine final : UpdateMachine {
    std::vector<std::string> calls;
    bool ours = true;
    bool signatureOk = true;
    UnpackStatus unpacked = UnpackStatus::Ok;
    bool bundle = true;
    bool canWrite = true;
    bool spawns = true;
    std::vector<std::string> argv, env;
    // Work handed to the background waits here until a test runs it, which keeps the whole flow on
    // one thread.
    std::vector<std::function<void()>> background;
    std::string tempDirectory() override { return "/tmp/"; }
    // Fixed so that folder names can be predicted: the work folder beside the bundle becomes
    // /opt/show/.orvell-update-4711.
    std::int64_t processId() override { return 4711; }
    void removeTree(const std::string& p) override { calls.push_back("remove " + p); }
    bool makePrivateFolder(const std::string& p) override {
        calls.push_back("mkdir " + p);
        return ours;
    }
    // The third argument is left out of the log, so no test depends on it.
    UnpackStatus unpack(const std::string& z, const std::string& f, const std::string&) override {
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
    // File, signature text and key are all logged, which lets the install test prove that the
    // served signature and the built-in key arrive here unchanged.
    bool verifySignature(const std::string& f, const std::string& s, const std::string& k) override {
        calls.push_back("verify " + f + " " + s + " " + k);
        return signatureOk;
    }
    // Arguments and environment are kept even when the start is set to fail, so a filled argv
    // means the swap was attempted, not that it began.
    bool startDetached(const std::vector<std::string>& a, const std::vector<std::string>& e) override {
        calls.push_back("start");
        argv = a;
        env = e;
        return spawns;
    }
    void runInBackground(std::function<void()> task) override { background.push_back(std::move(task)); }
    std::map<std::string, std::vector<std::string>> folders;
    std::vector<std::int64_t> running;
    std::string resultFile() override { return "/root/.config/orvell/update-result"; }
    // A folder that no test filled is created empty by the lookup, so it lists nothing.
    std::vector<std::string> listFolder(const std::string& f) override { return folders[f]; }
    bool processRunning(std::int64_t pid) override {
        return std::find(running.begin(), running.end(), pid) != running.end();
    }
};

// The owner's update work goes to the updater made after it, as in the program.
struct ToUpdater final : UpdateWork {
    // Weak, so this link adds no owner; with the updater gone, both calls do nothing. It is set
    // last in make(), because the app needs this object before the updater exists.
    std::weak_ptr<Updater> updater;
    void checkUpdate(bool quiet) override {
        if (auto u = updater.lock()) u->checkUpdate(quiet);
    }
    void doUpdate() override {
        if (auto u = updater.lock()) u->doUpdate();
    }
};

// The fakes are declared before the app and the updater, which work on them by reference, so they
// are destroyed after both. Tests reset a fake by assigning a new value to it, which keeps the
// object, and thus those references, in place.
struct UpdaterTest : ::testing::Test {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    FakeNet net;
    FakeMachine machine;
    ToUpdater work;
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<Updater> updater;

    void SetUp() override { make("RWTkey"); }

    // Builds a new app and updater over the same fakes. Calling it again drops the state of an
    // earlier install and may change the key; an empty key stands for a program with none built
    // in.
    void make(const std::string& key) {
        // The running program is build 14, named 1.4, so 15 is the lowest build that counts as
        // newer.
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"14"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt,
                                            OwnerWork{nullptr, &work, {}});
        app->setMainViews(nullptr, &shell.mainWindow);
        sys.bundle = "/opt/show/Orvell.app";
        // The install test expects HOME and ONDIX_TEST to reach the swap's environment and
        // ONDIX_UPDATE_NOW to be left out of it.
        sys.env = {{"HOME", "/root"}, {"ONDIX_UPDATE_NOW", "1"}, {"ONDIX_TEST", "/t.js"}};
        updater = std::make_shared<Updater>(app, shell, sys, queue, net, machine, key);
        // The unpacked bundle of the offered build, wherever the work folder is.
        for (const char* work : {"/opt/show/.orvell-update-4711", "/tmp/ondix-update-4711"})
            sys.files[std::string(work) + "/x/Orvell.app/Info.json"] = R"({"CFBundleVersion":"15"})";
        work.updater = updater;
    }

    // Runs the install to its end with the transport answering as given.
    void runInstall(DownloadResult download, FetchResult signature, std::optional<std::int64_t> offered = {}) {
        // Each stage needs the one before it. An install refused at once leaves no download to
        // answer, and a failed download leaves no signature fetch, so the helper returns early
        // there instead of calling back() on an empty list.
        updater->doUpdate(offered);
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
    // Answer 0 accepts the offer; the loop below shows that 1 and -1 both decline it.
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
    EXPECT_TRUE(shell.alerts[0].unbidden) << "the launch's own check must not offer with a default button";
    // Accepting was enough to start the download: the test makes no call of its own between the
    // alert and this check.
    ASSERT_EQ(net.downloads.size(), 1u);
    EXPECT_EQ(net.downloads[0], std::make_pair(std::string("https://cue.example/cue/ondix-linux.zip"),
                                               std::string("/opt/show/.orvell-update-4711/u.zip")));

    for (int declined : {1, -1}) {
        shell.answer = declined;
        updater->checkUpdate(false);
        FetchResult again;
        again.body = R"({"build":15})";
        // The newest fetch is the one this round's check has just made; entry 0 was answered
        // above.
        net.fetches.back().second(again);
        queue.runPending();
        EXPECT_FALSE(shell.alerts.back().unbidden) << "the operator asked: the offer keeps its default button";
    }
    // Still the single download from the accepted offer, so neither way of declining started
    // another.
    EXPECT_EQ(net.downloads.size(), 1u);
}

TEST_F(UpdaterTest, TwoChecksAtOnceMakeTwoRequestsAndTwoAlerts) {
    updater->checkUpdate(false);
    updater->checkUpdate(false);
    ASSERT_EQ(net.fetches.size(), 2u);
    FetchResult current, down;
    current.body = R"({"build":14})";
    down.error = "Connection refused";
    // The second request is answered first. The alerts follow the order of the answers, not of the
    // requests, and the failure of one check leaves the other's result alone.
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
    signature.body = signatureWith("ondix-linux.zip build 15");
    // No offered build is passed, as with an install that did not come from a manifest, so only
    // the signature, the bundle and the running build are compared.
    runInstall(download, signature);
    EXPECT_TRUE(app->isUpdating());
    // The one fetch is the signature, capped at 4096 bytes. No manifest is read on this path.
    EXPECT_EQ(net.limits, std::vector<std::size_t>{4096});
    EXPECT_EQ(shell.mainWindow.name, "Orvell — 새 판 받는 중…");
    ASSERT_EQ(net.fetches.size(), 1u);
    EXPECT_EQ(net.fetches[0].first, "https://cue.example/cue/ondix-linux.zip.minisig");
    // The work folder is beside the bundle: the same file system, so the swap renames instead of copying.
    const std::string temp = "/opt/show/.orvell-update-4711";
    // The order matters: a stale work folder is removed before a private one is made, and the
    // signature is verified before anything is unpacked. Writability is asked twice, first to
    // choose the work folder and again just before the swap, after the download has taken its
    // time.
    EXPECT_EQ(machine.calls, (std::vector<std::string>{
                                 "writable? /opt/show", "remove " + temp, "mkdir " + temp,
                                 "verify " + temp + "/u.zip " + *signature.body + " RWTkey",
                                 "unpack " + temp + "/u.zip " + temp + "/x", "bundle? " + temp + "/x/Orvell.app",
                                 "writable? /opt/show", "start"}));
    EXPECT_EQ(net.downloads[0].second, temp + "/u.zip");
    // The script gets this process's id, the installed bundle, the new one, the work folder, the
    // result file and build 15. A failed swap is recorded in that result file, which the next
    // launch reads.
    EXPECT_EQ(machine.argv, swapCommand(4711, "/opt/show/Orvell.app", temp + "/x/Orvell.app", temp,
                                        "/root/.config/orvell/update-result", 15));
    EXPECT_EQ(machine.env, (std::vector<std::string>{"HOME=/root", "ONDIX_TEST=/t.js"}));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
    EXPECT_TRUE(shell.alerts.empty());
}

TEST_F(UpdaterTest, EveryFailureLeavesTheProgramRunningWithItsAlert) {
    const char* bad = "받은 파일이 이상해요";
    // Absent texts are nullptr: the download's file and error, the signature's body and error.
    struct Case {
        const char* what;
        // Runs after the fakes are reset and make() has been called, so its change is the only
        // difference from an install that would succeed. The last case calls make() again to take
        // the key away.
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
        {"no room on the disk", [](UpdaterTest& t) { t.machine.unpacked = UnpackStatus::NoSpace; }, true, nullptr, "sig", nullptr, kBadArchive},
        {"no bundle inside", [](UpdaterTest& t) { t.machine.bundle = false; }, true, nullptr, "sig", nullptr, bad},
        {"folder not writable", [](UpdaterTest& t) { t.machine.canWrite = false; }, true, nullptr, "sig", nullptr, kLocationText},
        {"package install", [](UpdaterTest& t) { t.sys.bundle = "/usr/lib/orvell/Orvell.app"; }, true, nullptr, "sig", nullptr, kLocationText},
        {"packaged bundle elsewhere", [](UpdaterTest& t) { t.sys.files[t.sys.bundle + "/Info.json"] = R"({"OrvellPackaged":true})"; }, true, nullptr, "sig", nullptr, kLocationText},
        {"signature past its limit", {}, true, nullptr, nullptr, nullptr, bad},
        {"shell does not start", [](UpdaterTest& t) { t.machine.spawns = false; }, true, nullptr, "sig", nullptr, "바꿔 깔기 시작 실패"},
        {"temporary folder not ours", [](UpdaterTest& t) { t.machine.ours = false; }, true, nullptr, "sig", nullptr, "받기 실패"},
        {"no key built in", [](UpdaterTest& t) { t.make(""); }, true, nullptr, "sig", nullptr, kNoKeyText},
    };
    const std::string good = signatureWith("ondix-linux.zip build 15");
    // Turns table entries into optional texts: "sig" becomes the valid signature for build 15,
    // nullptr becomes no value, and anything else is taken literally.
    auto text = [&](const char* s) {
        if (s && std::string(s) == "sig") return std::optional<std::string>(good);
        return s ? std::optional<std::string>(s) : std::nullopt;
    };
    for (const auto& c : cases) {
        machine = FakeMachine{};
        net = FakeNet{};
        shell.alerts.clear();
        shell.calls.clear();
        // Removes the packaged mark that an earlier case may have written. It has to come before
        // make(), which puts back the unpacked bundle's Info.json.
        sys.files.clear();
        make("RWTkey");
        if (c.arrange) c.arrange(*this);
        DownloadResult download;
        download.haveFile = c.haveFile;
        download.error = text(c.downloadError);
        FetchResult signature;
        signature.body = text(c.signature);
        signature.error = text(c.signatureError);
        // Matched by the case's name, so renaming that row in the table would silently turn it
        // into the plain missing signature case.
        signature.tooLarge = std::string(c.what) == "signature past its limit";
        runInstall(download, signature);
        EXPECT_FALSE(app->isUpdating()) << c.what;
        EXPECT_EQ(shell.mainWindow.name, "Orvell") << c.what;
        ASSERT_EQ(shell.alerts.size(), 1u) << c.what;
        EXPECT_EQ(shell.alerts[0].kind, "alert") << c.what;
        EXPECT_EQ(shell.alerts[0].message, "업데이트 실패") << c.what;
        EXPECT_EQ(shell.alerts[0].text, c.text) << c.what;
        EXPECT_TRUE(shell.calls.empty()) << c.what << ": no quit";
        // The exception is the case where the start itself fails: the fake has stored the
        // arguments by then. In the other cases the install has to stop before that.
        if (c.text != "바꿔 깔기 시작 실패") {
            EXPECT_TRUE(machine.argv.empty()) << c.what << ": no swap";
        }
    }
    // Refusals that need no download fetch nothing.
    EXPECT_TRUE(net.downloads.empty());
}

TEST_F(UpdaterTest, OneInstallAtATimeAndAnotherAfterAFailure) {
    // The second call falls while the first download is still open and is ignored, which is why
    // one download is counted.
    updater->doUpdate();
    updater->doUpdate();
    EXPECT_EQ(net.downloads.size(), 1u);
    DownloadResult refused;
    refused.error = "Connection refused";
    net.downloadDone[0](refused);
    // The failure is handled only here, on the main queue. That ends the update and makes room for
    // the next one.
    queue.runPending();
    EXPECT_FALSE(app->isUpdating());
    updater->doUpdate();
    EXPECT_EQ(net.downloads.size(), 2u);
    EXPECT_TRUE(app->isUpdating());
}

TEST(UpdateInstall, LocationAndFolderNames) {
    struct Case { const char* bundle; bool writable; bool allowed; };
    // A writable folder is needed but not enough: /usr/lib is refused even when writable, while
    // /usr/local is allowed. The /usr-data row shows that the match is on whole path parts, not on
    // the leading letters "/usr".
    const Case cases[] = {
        {"/opt/show/Orvell.app", true, true},         {"/opt/show/Orvell.app", false, false},
        {"/usr/lib/orvell/Orvell.app", true, false},  {"/usr/local/lib/orvell/Orvell.app", true, true},
        {"/home/op/Apps/Orvell.app", true, true},     {"/usr-data/Orvell.app", true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(installLocationAllowed(c.bundle, c.writable), c.allowed) << c.bundle;
    EXPECT_EQ(updateFolder("/tmp", 42), "/tmp/ondix-update-42");
    // A trailing slash is not doubled, and an empty temporary directory falls back to /tmp.
    EXPECT_EQ(updateFolder("/var/tmp/", 42), "/var/tmp/ondix-update-42");
    EXPECT_EQ(updateFolder("", 42), "/tmp/ondix-update-42");
    EXPECT_EQ(bundleParent("/opt/show/Orvell.app"), "/opt/show");
    // A bundle directly under the root has "/" as its parent, not an empty text.
    EXPECT_EQ(bundleParent("/Orvell.app"), "/");
}

TEST(UpdateBuilds, ReadFromTheBundleAndTheSignature) {
    struct Info { const char* json; std::optional<std::int64_t> build; };
    // A whole number counts as a string or as a JSON number. Fractions, negatives and a missing
    // field give no build, and so does the 20-digit value, which is beyond 64 bits and must not
    // wrap round to some other build.
    const Info infos[] = {
        {R"({"CFBundleVersion":"15"})", 15}, {R"({"CFBundleVersion":15})", 15}, {R"({"CFBundleVersion":"1.5"})", {}},
        {R"({"CFBundleVersion":"-3"})", {}}, {R"({"CFBundleVersion":15.5})", {}}, {R"({})", {}}, {"[15]", {}},
        {"not json", {}}, {R"({"CFBundleVersion":"99999999999999999999"})", {}},
    };
    for (const auto& i : infos) EXPECT_EQ(bundleBuild(std::string(i.json)), i.build) << i.json;
    EXPECT_EQ(bundleBuild(std::nullopt), std::nullopt);
    struct Comment { const char* text; std::optional<std::int64_t> build; };
    // The build is a number of digits alone after the separate word "build". Extra spaces and
    // later words do no harm, but "15a" and "rebuild" do not count, and two builds in one comment
    // give none rather than the first or the last.
    const Comment comments[] = {
        {"ondix-linux.zip build 15", 15}, {"build 15", 15}, {"build  15 x", 15},
        {"timestamp:1700000000\tfile:ondix-linux.zip\thashed", {}},  // the tool's own comment names no build
        {"ondix-linux.zip build", {}}, {"build 15a", {}}, {"rebuild 15", {}}, {"build 15 build 16", {}},
        {"build -15", {}}, {"", {}},
    };
    for (const auto& c : comments) EXPECT_EQ(signedBuild(c.text), c.build) << c.text;
}

// The signed and the bundled build must both be present and equal, be above the running one, and
// match the offer if there is one. With signed 15, bundle 16, running 14 and offer 16, the bundle
// is newer and matches the offer, yet it is refused because the signature names 15.
TEST(UpdateBuilds, OnlyANewerBuildThatIsTheOneSignedAndOffered) {
    using B = std::optional<std::int64_t>;
    struct Case { const char* what; B signedAs; B bundle; std::int64_t running; B offered; bool ok; };
    const Case cases[] = {
        {"newer, signed and offered", 15, 15, 14, 15, true},
        {"newer, no offer (install asked at launch)", 15, 15, 14, {}, true},
        {"same build again", 14, 14, 14, 999, false},
        {"older build under a high manifest", 13, 13, 14, 999, false},
        {"signed as newer, bundle older", 15, 13, 14, 15, false},
        {"bundle newer than signed", 15, 16, 14, 16, false},
        {"offer differs from the archive", 15, 15, 14, 16, false},
        {"no build in the signature", {}, 15, 14, 15, false},
        {"no build in the bundle", 15, {}, 14, 15, false},
    };
    for (const auto& c : cases) EXPECT_EQ(installableBuild(c.signedAs, c.bundle, c.running, c.offered), c.ok) << c.what;
}

// The fake accepts every signature here, so each refusal comes from comparing builds after
// unpacking.
TEST_F(UpdaterTest, AnOldOrReplayedArchiveIsRefusedBeforeTheSwap) {
    struct Case { const char* what; std::string comment; const char* info; std::optional<std::int64_t> offered; };
    const Case cases[] = {
        {"old signed archive, high manifest", "ondix-linux.zip build 14", R"({"CFBundleVersion":"14"})", 999},
        {"old bundle under a new signature", "ondix-linux.zip build 15", R"({"CFBundleVersion":"13"})", 15},
        {"signature without a build", "timestamp:1 file:ondix-linux.zip hashed", R"({"CFBundleVersion":"15"})", 15},
        {"manifest build differs", "ondix-linux.zip build 15", R"({"CFBundleVersion":"15"})", 999},
        {"bundle without a build", "ondix-linux.zip build 15", R"({})", 15},
    };
    for (const auto& c : cases) {
        machine = FakeMachine{};
        net = FakeNet{};
        shell.alerts.clear();
        shell.calls.clear();
        // Sets the unpacked Info.json files back to build 15; the loop below then writes this
        // case's text into them, for both possible work folders.
        make("RWTkey");
        for (auto& [path, text] : sys.files)
            if (path.find("/x/Orvell.app/Info.json") != std::string::npos) text = c.info;
        DownloadResult download;
        download.haveFile = true;
        FetchResult signature;
        signature.body = signatureWith(c.comment);
        runInstall(download, signature, c.offered);
        ASSERT_EQ(shell.alerts.size(), 1u) << c.what;
        EXPECT_EQ(shell.alerts[0].text, "받은 파일이 이상해요") << c.what;
        EXPECT_TRUE(machine.argv.empty()) << c.what << ": no swap";
        EXPECT_TRUE(shell.calls.empty()) << c.what << ": no quit";
        EXPECT_FALSE(app->isUpdating()) << c.what;
    }
}

TEST_F(UpdaterTest, TheOfferedBuildTravelsToTheInstall) {
    shell.answer = 0;
    updater->checkUpdate(false);
    // The manifest may be 65536 bytes at most, against 4096 for a signature.
    EXPECT_EQ(net.limits, std::vector<std::size_t>{64 * 1024});
    FetchResult offer;
    offer.body = R"({"build":999,"name":"9.9"})";
    net.fetches[0].second(offer);
    queue.runPending();
    ASSERT_EQ(net.downloadDone.size(), 1u);
    DownloadResult download;
    download.haveFile = true;
    net.downloadDone[0](download);
    queue.runPending();
    FetchResult signature;
    signature.body = signatureWith("ondix-linux.zip build 15");  // a good archive of build 15, not 999
    // Entry 0 was the manifest, so the newest fetch is the signature. Build 15 is newer than 14
    // and properly signed, so only the carried offer of 999 can make the install fail.
    net.fetches.back().second(signature);
    queue.runPending();
    for (auto& task : machine.background) task();
    queue.runPending();
    // The first alert is the offer, the second the failure.
    ASSERT_EQ(shell.alerts.size(), 2u);
    EXPECT_EQ(shell.alerts[1].text, "받은 파일이 이상해요");
    EXPECT_TRUE(machine.argv.empty());
}

TEST_F(UpdaterTest, TheWholeDownloadHasADeadline) {
    updater->doUpdate();
    ASSERT_EQ(net.downloadDone.size(), 1u);
    ASSERT_EQ(queue.delayed().size(), 1u);
    EXPECT_EQ(queue.delayed()[0].seconds, kDownloadDeadlineSeconds);
    // Lets the deadline pass while the download is still unanswered. The install must then cancel
    // the transfer and report the failure without waiting for a completion.
    queue.fireDelayed(0);
    queue.runPending();
    EXPECT_EQ(net.cancelled, 1);
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_EQ(shell.alerts[0].text, "받기 실패");
    EXPECT_FALSE(app->isUpdating());
    EXPECT_EQ(shell.mainWindow.name, "Orvell");
    // The trickle ends after all: nothing more happens.
    DownloadResult late;
    late.haveFile = true;
    net.downloadDone[0](late);
    queue.runPending();
    EXPECT_TRUE(net.fetches.empty());
    EXPECT_EQ(shell.alerts.size(), 1u);
    // A download that finished in time leaves the deadline without effect.
    updater->doUpdate();
    net.downloadDone[1](late);
    queue.runPending();
    // The newest timer belongs to the second install. Its download is already in, so the cancel
    // count stays at the 1 from the first install.
    queue.fireDelayed(queue.delayed().size() - 1);
    queue.runPending();
    EXPECT_EQ(net.cancelled, 1);
    EXPECT_EQ(shell.alerts.size(), 1u);
    // The second install did go on to fetch its signature, so the late result of the first one did
    // not block it.
    EXPECT_EQ(net.fetches.size(), 1u);
}

TEST_F(UpdaterTest, WorkFolderBesideTheBundleOnlyWhereTheInstallCouldGo) {
    // A null info means the bundle has no Info.json of its own. Where the bundle could not be
    // replaced, the download still starts but goes to the temporary directory.
    struct Case { const char* bundle; bool writable; const char* info; const char* work; };
    const Case cases[] = {
        {"/opt/show/Orvell.app", true, nullptr, "/opt/show/.orvell-update-4711"},
        {"/opt/show/Orvell.app", false, nullptr, "/tmp/ondix-update-4711"},
        {"/usr/lib/orvell/Orvell.app", true, nullptr, "/tmp/ondix-update-4711"},
        {"/opt/show/Orvell.app", true, R"({"OrvellPackaged":true})", "/tmp/ondix-update-4711"},
        {"/Orvell.app", true, nullptr, "/.orvell-update-4711"},
    };
    for (const auto& c : cases) {
        machine = FakeMachine{};
        net = FakeNet{};
        make("RWTkey");
        sys.bundle = c.bundle;
        machine.canWrite = c.writable;
        if (c.info) sys.files[std::string(c.bundle) + "/Info.json"] = c.info;
        updater->doUpdate();
        ASSERT_EQ(net.downloads.size(), 1u) << c.bundle;
        EXPECT_EQ(net.downloads[0].second, std::string(c.work) + "/u.zip") << c.bundle;
        // The download is left unanswered, so the update is still open and is ended by hand before
        // the next round.
        app->endUpdate();
        sys.files.erase(std::string(c.bundle) + "/Info.json");
    }
}

TEST_F(UpdaterTest, AFailedSwapIsReportedAtTheNextLaunchAndNotOfferedAgainByItself) {
    const std::string result = "/root/.config/orvell/update-result";
    // The first line carries the build that failed, the second the reason.
    sys.files[result] = "failed 999\nthe new build could not take the place of the installed one\n";
    // The number at the end of a name is the process that made it. 300 to 302 have ended and their
    // items go; 400 is running and 4711 is this process. ondix-update-303 stays because that form
    // is cleaned up only in the temporary directory.
    machine.folders["/opt/show"] = {"Orvell.app", "Orvell.app.old-300", "Orvell.app.new-301", ".orvell-update-302",
                                    "Orvell.app.old-400", ".orvell-update-4711", "notes.txt", "ondix-update-303"};
    // Here the rule is reversed: ondix-update-304 goes, 401 is still running, and the .old-305
    // name stays because it counts only beside the bundle.
    machine.folders["/tmp/"] = {"ondix-update-304", "ondix-update-401", "Orvell.app.old-305", "other"};
    machine.running = {400, 401};
    ::testing::internal::CaptureStderr();
    updater->launched();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The script's own reason goes to the error output; the operator sees a fixed text instead.
    EXPECT_NE(err.find("the new build could not take the place of the installed one"), std::string::npos) << err;
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_EQ(shell.alerts[0].message, "업데이트 실패");
    EXPECT_EQ(shell.alerts[0].text, "바꿔 깔지 못했어요 — 전에 쓰던 판을 다시 켰어요");
    // Leftovers of processes that ended go; those of running ones, this one's, and other names stay.
    EXPECT_EQ(machine.calls, (std::vector<std::string>{
                                 "remove /opt/show/Orvell.app.old-300", "remove /opt/show/Orvell.app.new-301",
                                 "remove /opt/show/.orvell-update-302", "remove /tmp/ondix-update-304",
                                 "remove " + result}));

    // The quiet check does not offer that build again; the operator still may ask for it.
    FetchResult offer;
    offer.body = R"({"build":999,"name":"9.9"})";
    updater->checkUpdate(true);
    net.fetches.back().second(offer);
    queue.runPending();
    // The count is unchanged: build 999 is above the running 14, but it is the one whose swap
    // failed.
    EXPECT_EQ(shell.alerts.size(), 1u);
    // Declines the offer, so that the checks below start no download.
    shell.answer = 1;
    updater->checkUpdate(false);
    net.fetches.back().second(offer);
    queue.runPending();
    ASSERT_EQ(shell.alerts.size(), 2u);
    EXPECT_EQ(shell.alerts[1].kind, "ask");
    // A newer build than the failed one is offered quietly again.
    offer.body = R"({"build":1000,"name":"10"})";
    updater->checkUpdate(true);
    net.fetches.back().second(offer);
    queue.runPending();
    EXPECT_EQ(shell.alerts.size(), 3u);
}

TEST_F(UpdaterTest, ALaunchWithoutAFailedSwapSaysNothing) {
    // Three launches with nothing to report: no result file, a text that is not a result, and a
    // "failed" line without a number.
    for (const char* text : {"", "garbage", "failed x\nreason"}) {
        shell.alerts.clear();
        // The empty text stands for a missing file, so nothing is stored for it.
        if (*text) sys.files["/root/.config/orvell/update-result"] = text;
        updater->launched();
        EXPECT_TRUE(shell.alerts.empty()) << text;
    }
    // The well-formed counterpart: the build is read as a number and the reason comes back without
    // its line end.
    auto parsed = parseSwapOutcome(std::string("failed 17\nwhy\n"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->build, 17);
    EXPECT_EQ(parsed->reason, "why");
}
