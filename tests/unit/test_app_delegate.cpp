/*
 * Drives the application delegate through launch, navigation, self-test, device input, web process
 * crashes and termination, with fakes in place of the platform. A test usually builds the delegate
 * with make(), launches it, then calls its notification methods as the platform would and reads
 * what the fakes recorded. Time and the main thread stand still until the test moves them:
 * runPending() runs posted work and fireDelayed(i) runs the timer at that index. Launch leaves an
 * update timer in the queue, so tests that count timers clear it first or step over it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_delegate.h"
#include "app/relocation.h"
#include "fakes.h"

using namespace orvell;
using namespace orvell::testing;

namespace {
// The owner's menu and update work, as a list of what was asked.
struct RecordingWork final : MenuWork, UpdateWork {
    // A reference to the fixture's list, so a test can clear `hooks` between steps while the
    // delegate keeps using the same work object.
    std::vector<std::string>& hooks;
    // Counted apart from `hooks`, so a release doesn't disturb tests that compare that list
    // exactly.
    int released = 0;
    explicit RecordingWork(std::vector<std::string>& h) : hooks(h) {}
    void buildMenu() override { hooks.push_back("buildMenu"); }
    void setAwake(bool on) override { hooks.push_back(on ? "setAwake on" : "setAwake off"); }
    void releaseAwake() override { ++released; }
    void checkUpdate(bool quiet) override { hooks.push_back(quiet ? "checkUpdate quiet" : "checkUpdate"); }
    void doUpdate() override { hooks.push_back("doUpdate"); }
};

// Member order matters: `hooks` comes before `work`, which binds to it, and `app` comes last so
// that it lets go of the delegate before the fakes it refers to are destroyed.
struct DelegateTest : ::testing::Test {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    FakeMidi midi;
    FakeUdp udp;
    FakeArt art;
    std::vector<std::string> hooks;
    RecordingWork work{hooks};
    std::shared_ptr<AppDelegate> app;

    // Builds the delegate but doesn't launch it, so a test can change the environment or hand over
    // files first. The default shim carries the __VER__ mark that launch replaces with the version
    // from the JSON below, giving "ver=2.4". A second call replaces `app`, though a timer still
    // queued may keep the earlier delegate alive.
    std::shared_ptr<AppDelegate> make(std::optional<std::string> shim = std::string("ver=__VER__")) {
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"2.4"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        Services services;
        services.midi = &midi;
        services.udp = &udp;
        services.art = &art;
        // One object serves as both menu and update work, which puts their calls into one list in
        // the order they happened.
        app = std::make_shared<AppDelegate>(values, shell, sys, queue, services, shim, OwnerWork{&work, &work, {}});
        return app;
    }
};
}  // namespace

TEST_F(DelegateTest, LaunchRunsItsStepsInOrder) {
    // A file handed over before the main web view exists waits for launch's delivery attempt.
    make()->openDelivery.addFiles({"file:///shows/gala.cue"});
    app->applicationDidFinishLaunching();
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"beginActivity", "createMainWebView", "createMainWindow", "activate"}));
    // The update check is absent here because launch only schedules it; it appears in `hooks` once
    // its timer is fired.
    EXPECT_EQ(hooks, (std::vector<std::string>{"buildMenu", "setAwake on"}));
    queue.runPending();
    ASSERT_EQ(shell.webHost.withCompletion.size(), 1u) << "launch ends with a delivery attempt";
    // rfind() with position 0 can match only at the start of the string, so a result of 0 means
    // the script begins with this text, and the file list after it is left open.
    EXPECT_EQ(shell.webHost.withCompletion[0].first.rfind("window.__macOpen ? window.__macOpen(", 0), 0u);
    EXPECT_EQ(shell.config.handlers, (std::vector<std::string>{"midi", "native"}));
    EXPECT_EQ(shell.config.applicationName, "Version/18.0 Safari/605.1.15 Vantiro/2.4");
    EXPECT_EQ(shell.config.userScript, "ver=2.4");
    EXPECT_EQ(shell.windowConfig.width, 1400);
    EXPECT_EQ(shell.windowConfig.height, 900);
    EXPECT_EQ(shell.windowConfig.minWidth, 700);
    EXPECT_EQ(shell.windowConfig.minHeight, 480);
    EXPECT_EQ(shell.windowConfig.autosaveName, "cue-main");
    ASSERT_EQ(shell.webHost.loads.size(), 1u);
    EXPECT_EQ(shell.webHost.loads[0], std::make_pair(std::string("https://cue.example/cue/"), 60.0));
    // The default bundle is already called Orvell.app, so launch has nothing to move.
    EXPECT_TRUE(sys.renames.empty());
}

TEST_F(DelegateTest, MissingShimMeansNoUserScript) {
    make(std::nullopt)->applicationDidFinishLaunching();
    EXPECT_FALSE(shell.config.userScript);
}

// Only the exact text "1" selects the update after 2 seconds. Unset, empty, "0", "true" and even "
// 1" with a leading space get the quiet check after 8 seconds.
TEST_F(DelegateTest, ExactlyOneUpdateTaskIsScheduled) {
    struct Case { std::optional<std::string> value; double delay; const char* hook; };
    const Case cases[] = {
        {"1", 2.0, "doUpdate"}, {std::nullopt, 8.0, "checkUpdate quiet"}, {"", 8.0, "checkUpdate quiet"},
        {"0", 8.0, "checkUpdate quiet"}, {" 1", 8.0, "checkUpdate quiet"}, {"true", 8.0, "checkUpdate quiet"},
    };
    for (const auto& c : cases) {
        // The cases share one queue, so the timer of the case before has to go or the count of one
        // below would fail.
        queue.delayed().clear();
        hooks.clear();
        sys.env.clear();
        if (c.value) sys.env["ONDIX_UPDATE_NOW"] = *c.value;
        make()->applicationDidFinishLaunching();
        ASSERT_EQ(queue.delayed().size(), 1u) << c.value.value_or("<unset>");
        EXPECT_EQ(queue.delayed()[0].seconds, c.delay);
        // Launch has put its menu and awake entries here; clearing them leaves only what the timer
        // does.
        hooks.clear();
        queue.fireDelayed(0);
        EXPECT_EQ(hooks, std::vector<std::string>{c.hook});
    }
}

TEST_F(DelegateTest, UpdateTaskKeepsTheOwnerAlive) {
    make()->applicationDidFinishLaunching();
    std::weak_ptr<AppDelegate> weak = app;
    // Drops the fixture's reference, leaving the scheduled task as the one that keeps the delegate
    // alive until it fires.
    app.reset();
    EXPECT_FALSE(weak.expired());
    queue.fireDelayed(0);
    EXPECT_EQ(hooks.back(), "checkUpdate quiet");
}

// A numbered copy such as "Orvell 2.app" in /opt/show is renamed to "Orvell.app" and started again
// from there, if that name is free and ONDIX_TEST is unset. In the other cases launch carries on
// from where the bundle is.
TEST_F(DelegateTest, RelocationCases) {
    struct Case { std::string bundle; bool test; std::vector<std::string> existing; bool renameWorks; bool moves; };
    const Case cases[] = {
        {"/opt/show/Orvell 2.app", false, {}, true, true},
        {"/opt/show/Orvell.app", false, {}, true, false},
        {"/opt/show/Orvell 2.app", false, {"/opt/show/Orvell.app"}, true, false},
        {"/home/op/build/Orvell 2.app", false, {}, true, false},
        {"/opt/show/Orvell 2.app", true, {}, true, false},
        {"/opt/show/Orvell 2.app", false, {}, false, false},   // read-only folder: the move fails
    };
    for (const auto& c : cases) {
        // The fakes are reset in place, so their addresses stay the same, and an ONDIX_TEST set by
        // one case doesn't reach the next.
        shell = FakeShell{};
        sys = FakeSystem{};
        hooks.clear();
        sys.bundle = c.bundle;
        sys.existing = c.existing;
        sys.renameWorks = c.renameWorks;
        // An empty value is enough, as it is the variable's presence that counts.
        if (c.test) sys.env["ONDIX_TEST"] = "";
        make()->applicationDidFinishLaunching();
        if (c.moves) {
            EXPECT_EQ(sys.renames, (std::vector<std::pair<std::string, std::string>>{{c.bundle, "/opt/show/Orvell.app"}}));
            ASSERT_EQ(sys.spawned.size(), 1u);
            EXPECT_EQ(sys.spawned[0], relaunchCommand("/opt/show/Orvell.app"));
            // "terminate" stands alone: the old process makes no window and starts no activity
            // once the new one has been spawned.
            EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
            EXPECT_TRUE(hooks.empty());
        } else {
            // This also covers the failed rename, where relaunching would start a path that
            // doesn't exist.
            EXPECT_TRUE(sys.spawned.empty()) << c.bundle;
            ASSERT_FALSE(shell.calls.empty());
            EXPECT_EQ(shell.calls.front(), "beginActivity") << c.bundle;
        }
    }
    // The path never becomes part of the script text.
    auto cmd = relaunchCommand("/tmp/a \"$(reboot)\"/Orvell.app");
    // The script is constant and takes the folder as $1 from a separate argument, the one at index
    // 4. The shell doesn't evaluate an expanded value again, so quotes and $(...) in a folder name
    // stay plain characters.
    EXPECT_EQ(cmd[2], "sleep 1; exec \"$1/orvell\"");
    EXPECT_EQ(cmd[4], "/tmp/a \"$(reboot)\"/Orvell.app");
}

TEST_F(DelegateTest, LeavingTheServerStopsCapturesAndHoldsOpenedFiles) {
    FakeAudio audio;
    auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"2.4"})"),
                                   "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
    Services services;
    services.audioIn = &audio;
    app = std::make_shared<AppDelegate>(values, shell, sys, queue, services, std::nullopt);
    app->applicationDidFinishLaunching();
    auto& web = shell.webHost;
    // The host has to report the new page before the delegate is told of the change, as it does on
    // a real navigation.
    web.serverPage = false;
    app->mainDocumentChanged(false);
    EXPECT_EQ(audio.stopAlls, 1) << "a capture streams to nobody of the server once the main view left it";

    // Files opened meanwhile wait: no attempt is made (or counted) against a page of another origin.
    app->openURLs({"file:///shows/gala.cue"});
    queue.runPending();
    EXPECT_TRUE(web.withCompletion.empty());
    // Not busy means no delivery chain has begun that could use up its attempts while the page is
    // away.
    EXPECT_FALSE(app->openDelivery.openBusy());
    // Nor against the offline page, which is the program's own.
    web.serverPage = true;
    // The offline page is loaded with the server's address as its base, so the host's answer alone
    // can't tell it from a server page. The failed load the delegate remembers is what holds the
    // files back here.
    app->didFailNavigation(-1004, "Could not connect to server");
    app->didFinishNavigation();  // the offline page's own load
    app->mainDocumentChanged(true);
    queue.runPending();
    EXPECT_TRUE(web.withCompletion.empty());
    // The second finished load is the real server page; it ends the failed state and lets the
    // waiting file go out.
    app->didFinishNavigation();
    queue.runPending();
    ASSERT_EQ(web.withCompletion.size(), 1u) << "the chain starts when a server page is back";
    EXPECT_EQ(web.withCompletion[0].first.rfind("window.__macOpen ? window.__macOpen(", 0), 0u);
    // Still 1: neither the failed load nor the return to the server stops captures again.
    EXPECT_EQ(audio.stopAlls, 1);
}

// Cancel only says that the view doesn't load the address. Whether it was handed to the system or
// dropped shows in `shell.opened`, which ends up with the first two of the four cancelled ones.
TEST_F(DelegateTest, NavigationHandsForeignAddressesToTheSystem) {
    make()->applicationDidFinishLaunching();
    // Only what a user started in a page of the server leaves the program.
    EXPECT_EQ(app->decidePolicyForNavigationAction("https://other.example/x", false, true), Policy::Cancel);
    EXPECT_EQ(app->decidePolicyForNavigationAction("mailto:a@b.c", false, true), Policy::Cancel);
    EXPECT_EQ(app->decidePolicyForNavigationAction("https://other.example/y", false, false), Policy::Cancel);
    shell.webHost.serverPage = false;
    EXPECT_EQ(app->decidePolicyForNavigationAction("cuelist:open", false, true), Policy::Cancel);
    // The server's own address is allowed without a user's action and even from a foreign page,
    // which is the way back to the program.
    EXPECT_EQ(app->decidePolicyForNavigationAction("https://cue.example/cue/2", false, false), Policy::Allow);
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://other.example/x", "mailto:a@b.c"}));
}

TEST_F(DelegateTest, FailedLoadsShowTheOfflinePageExceptCancellations) {
    make()->applicationDidFinishLaunching();
    // A cancelled load is no failure: it shows no page and leaves lastLoadFailed() false, so the
    // page already there stays.
    app->didFailNavigation(kCancelledCode, "cancelled");
    EXPECT_TRUE(shell.webHost.htmlLoads.empty());
    EXPECT_FALSE(app->lastLoadFailed());
    app->didFailNavigation(-1004, "Could not connect to server");
    ASSERT_EQ(shell.webHost.htmlLoads.size(), 1u);
    EXPECT_EQ(shell.webHost.htmlLoads[0].second, "https://cue.example/cue/");
    EXPECT_NE(shell.webHost.htmlLoads[0].first.find("(Could not connect to server)"), std::string::npos);
    EXPECT_TRUE(app->lastLoadFailed());
    // The offline page's own finished load: it still stands in for the failed one, so a reload loads the
    // start page again with its time limit.
    app->didFinishNavigation();
    EXPECT_TRUE(app->lastLoadFailed());
    // The next finished load can't be the offline page's own, so it counts as a real page and
    // clears the flag.
    app->didFinishNavigation();
    EXPECT_FALSE(app->lastLoadFailed());
}

// Each finished load looks for the script named by ONDIX_TEST until it can be read. The first
// success arms the test and schedules one run 3 seconds later.
TEST_F(DelegateTest, SelfTestArmsOnceAtAReadableScript) {
    make()->applicationDidFinishLaunching();
    // Removes launch's update timer, so the counts below are of self-test timers alone.
    queue.delayed().clear();
    app->didFinishNavigation();  // no ONDIX_TEST: nothing
    EXPECT_TRUE(queue.delayed().empty());
    EXPECT_FALSE(app->selfTestArmed());

    sys.env["ONDIX_TEST"] = "/t/script.js";
    app->didFinishNavigation();  // file not there yet: stays unarmed
    EXPECT_FALSE(app->selfTestArmed());
    sys.files["/t/script.js"] = "return 2;";
    app->didFinishNavigation();
    EXPECT_TRUE(app->selfTestArmed());
    app->didFinishNavigation();  // later loads never run it again
    ASSERT_EQ(queue.delayed().size(), 1u);
    EXPECT_EQ(queue.delayed()[0].seconds, 3.0);
    EXPECT_TRUE(shell.webHost.asyncCalls.empty());

    queue.fireDelayed(0);
    ASSERT_EQ(shell.webHost.asyncCalls.size(), 1u);
    // The async wrapper lets the script use `return` and `await`, and turns a thrown error into
    // text starting with "ERR". The line breaks around the script matter: a line comment at its
    // end would otherwise swallow the closing brackets.
    EXPECT_EQ(shell.webHost.asyncCalls[0].first,
              "try { const r = await (async () => {\nreturn 2;\n})(); return JSON.stringify(r); } "
              "catch (e) { return 'ERR ' + e; }");
    shell.webHost.asyncCalls[0].second({true, "2", false, false, true});
    // With ONDIX_TEST_OUT unset, the result goes to standard output.
    EXPECT_EQ(sys.written, (std::vector<std::pair<std::string, std::string>>{{"/dev/stdout", "2"}}));
    EXPECT_EQ(shell.calls.back(), "activate");  // no ONDIX_TEST_QUIT: keeps running
}

TEST_F(DelegateTest, SelfTestWritesWhereToldAndQuitsOnEmptyQuitValue) {
    sys.env = {{"ONDIX_TEST", "/t/s.js"}, {"ONDIX_TEST_OUT", "/t/out"}, {"ONDIX_TEST_QUIT", ""}};
    sys.files["/t/s.js"] = "syntax error here";
    make()->applicationDidFinishLaunching();
    app->didFinishNavigation();
    queue.fireDelayed(1);  // [0] is the update check
    // A syntax error stops the whole wrapper from being parsed, so its catch can't report it. It
    // arrives as a failed call instead and is written with "FAIL" in front, unlike the "ERR" of an
    // error thrown while running.
    shell.webHost.asyncCalls.at(0).second({false, "SyntaxError: Unexpected identifier", false, false, false});
    EXPECT_EQ(sys.written, (std::vector<std::pair<std::string, std::string>>{
                               {"/t/out", "FAIL SyntaxError: Unexpected identifier"}}));
    // ONDIX_TEST_QUIT counts when present, even if empty, and the program ends after writing the
    // result.
    EXPECT_EQ(shell.calls.back(), "terminate");
}

// Terminating without a sleep ID releases nothing. With ID 12 held, it releases once and sets the
// ID back to 0, which stands for none.
TEST_F(DelegateTest, TerminationReleasesTheAssertion) {
    make()->applicationWillTerminate();
    EXPECT_EQ(work.released, 0);
    app->setSleepID(12);
    app->applicationWillTerminate();
    EXPECT_EQ(work.released, 1);
    EXPECT_EQ(app->heldSleepID(), 0u);
}

TEST_F(DelegateTest, DatagramsReachThePageOnlyThroughTheMainQueueInOrder) {
    make()->applicationDidFinishLaunching();
    auto& evaluated = shell.webHost.evaluated;
    ASSERT_TRUE(udp.onIn);
    ASSERT_TRUE(art.onIn);
    // Service threads call these; nothing may reach the page until the main queue runs.
    udp.onIn("10.0.0.5", 53, {1, 2});
    art.onIn("10.0.0.7", {'A', 'r', 't'});
    udp.onIn("::1", 9000, {});
    EXPECT_TRUE(evaluated.empty());
    queue.runPending();
    // Payloads travel as base64: the bytes 1 and 2 give the bit groups 000000, 010000 and 0010
    // filled up to 001000, hence "AQI=". An empty datagram is still delivered, with an empty
    // string.
    EXPECT_EQ(evaluated, (std::vector<std::string>{
                             "window.__macNet&&__macNet._udp('10.0.0.5',53,'AQI=')",
                             "window.__macNet&&__macNet._art&&__macNet._art('10.0.0.7','QXJ0')",
                             "window.__macNet&&__macNet._udp('::1',9000,'')",
                         }));
    // Once the owner is gone, queued events do nothing.
    udp.onIn("10.0.0.5", 53, {1});
    auto count = evaluated.size();
    queue.delayed().clear();  // the update task holds the owner strongly
    // The last datagram was queued while the delegate lived and is run after it has gone, so the
    // queued work must not hold the delegate or use it without checking.
    app.reset();
    queue.runPending();
    EXPECT_EQ(evaluated.size(), count);
}

TEST_F(DelegateTest, MidiIsWiredBeforeItStarts) {
    // Input that arrives while the service starts (a controller sending clock) must reach the page.
    midi.duringStart = [](FakeMidi& m) {
        // Checking first makes missing wiring show up as a failed expectation below rather than an
        // exception for calling an empty function.
        if (m.onIn) m.onIn("i7", {0xF8}, 1);
    };
    make()->applicationDidFinishLaunching();
    EXPECT_EQ(midi.starts, 1);
    EXPECT_TRUE(midi.wiredAtStart) << "onIn and onChange are set before start()";
    // Searches the whole list, as launch may evaluate other scripts after this one. The byte 0xF8
    // appears as decimal 248.
    EXPECT_NE(std::find(shell.webHost.evaluated.begin(), shell.webHost.evaluated.end(),
                        "window.__macMidi&&__macMidi._in('i7',[248],1)"),
              shell.webHost.evaluated.end());
    ASSERT_TRUE(midi.onIn);
    // Unlike datagrams, MIDI input reaches the page within the call: the queue isn't run anywhere
    // in this test.
    midi.onIn("i42", {144, 60, 100}, 1700000000123);
    EXPECT_EQ(shell.webHost.evaluated.back(), "window.__macMidi&&__macMidi._in('i42',[144, 60, 100],1700000000123)");
    midi.endpoints = nlohmann::json::array({{{"id", "i42"}, {"name", "Keys"}, {"type", "input"}}});
    // A change carries no details, so the delegate reads list() again and sends the page the
    // complete list.
    midi.onChange();
    EXPECT_EQ(shell.webHost.evaluated.back(),
              "window.__macMidi&&__macMidi._list([{\"id\":\"i42\",\"name\":\"Keys\",\"type\":\"input\"}])");
}

// The clock is the test's own `now`, handed in through OwnerWork, so a minute of crashes is played
// without waiting.
TEST_F(DelegateTest, DeadWebProcessIsReplacedButNotInALoop) {
    FakeAudio audio;
    auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"2.4"})"),
                                   "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
    Services services;
    services.audioIn = &audio;
    services.udp = &udp;
    double now = 1000.0;
    app = std::make_shared<AppDelegate>(values, shell, sys, queue, services, std::nullopt,
                                        OwnerWork{nullptr, nullptr, [&now] { return now; }});
    app->applicationDidFinishLaunching();
    auto& web = shell.webHost;
    web.loads.clear();

    // Seconds since the first death -> what happens: three replacements a minute, then the offline page;
    // a minute after the first, a death is replaced again.
    struct Step { double at; bool reloads; };
    // The deaths at 0, 10 and 20 are replaced; the one at 30 is the fourth within a minute and
    // gets the offline page. After that page the death at 31 is replaced at once, and the one at
    // 95 comes more than a minute later, so it and the one at 96 are replaced as well.
    const Step steps[] = {{0, true}, {10, true}, {20, true}, {30, false}, {31, true}, {95, true}, {96, true}};
    int stopAlls = 0;
    for (const auto& s : steps) {
        now = 1000.0 + s.at;
        auto loads = web.loads.size();
        auto pages = web.htmlLoads.size();
        app->webProcessTerminated("The web process crashed.");
        EXPECT_EQ(audio.stopAlls, ++stopAlls) << "captures of the dead page stop, at " << s.at;
        if (s.reloads) {
            ASSERT_EQ(web.loads.size(), loads + 1) << "at " << s.at;
            EXPECT_EQ(web.loads.back(), std::make_pair(std::string("https://cue.example/cue/"), 60.0));
            EXPECT_EQ(web.htmlLoads.size(), pages);
            // At 31 this also shows that a replacement clears the failure left by the offline page
            // at 30.
            EXPECT_FALSE(app->lastLoadFailed());
        } else {
            EXPECT_EQ(web.loads.size(), loads) << "at " << s.at;
            ASSERT_EQ(web.htmlLoads.size(), pages + 1);
            EXPECT_NE(web.htmlLoads.back().first.find("(The web process crashed.)"), std::string::npos);
            EXPECT_TRUE(app->lastLoadFailed());
        }
    }
    EXPECT_TRUE(udp.listens.empty()) << "sockets are left as they are";
}
