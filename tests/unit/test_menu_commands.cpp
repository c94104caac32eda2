/*
 * Runs the menu commands and the app delegate against recording fakes and checks what reaches the
 * menu host, shell, web view, power inhibitor and preferences. A choice goes from the fake host's
 * events through a forwarding object to the commands, and the delegate's own menu and power
 * requests come back through that same object. The fixture makes the delegate, then the commands,
 * and links the two last, so a menu request made before the link is dropped. Each test calls
 * attach before it acts on the commands. The fakes live through a whole test, so loops clear their
 * records between cases.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "menus/menu_commands.h"

using namespace orvell;
using namespace orvell::testing;
using nlohmann::json;

namespace {

// Keeps every call as plain data, so a test can compare whole sequences. It decides nothing
// itself; a choice has an effect only through the events reference.
struct FakeMenuHost final : MenuHost {
    explicit FakeMenuHost(MenuEvents& to) : events(to) {}
    MenuEvents& events;  // what the operator's choices are told to
    std::vector<MenuBar> installs;
    std::vector<std::vector<MenuItem>> windowLists;
    std::vector<std::pair<std::string, bool>> checks;
    std::vector<std::string> calls;
    // The window list comes along with the bar, so both records grow here and windowLists.back()
    // is the newest list whichever of the two calls delivered it.
    void install(const MenuBar& bar, const std::vector<MenuItem>& windows) override {
        installs.push_back(bar);
        windowLists.push_back(windows);
    }
    void setWindowList(const std::vector<MenuItem>& windows) override { windowLists.push_back(windows); }
    void setChecked(const std::string& action, bool on) override { checks.emplace_back(action, on); }
    void showAbout(const std::string& v, const std::string& b) override { calls.push_back("about " + v + " " + b); }
    void hideAll() override { calls.push_back("hide"); }
    // The command is recorded by its enum value, so the expected strings depend on the order in
    // which EditCommand declares its members.
    void edit(EditCommand c) override { calls.push_back("edit " + std::to_string(static_cast<int>(c))); }
    void toggleFullScreen() override { calls.push_back("fullscreen"); }
    void minimizeActive() override { calls.push_back("minimize"); }
    void showInspector() override { calls.push_back("inspector"); }
};

struct FakeInhibitor final : Inhibitor {
    // Incremented before it is returned: the first cookie is 42 and the next 43, so a test can
    // tell a new inhibition from the old one.
    std::uint32_t nextCookie = 41;
    bool works = true;
    std::vector<std::string> calls;
    std::uint32_t inhibit(const std::string& reason) override {
        calls.push_back("inhibit " + reason);
        // Zero stands for failure. A failed call leaves the counter alone, so the first success
        // after it still gets 42.
        return works ? ++nextCookie : 0;
    }
    void uninhibit(std::uint32_t cookie) override { calls.push_back("uninhibit " + std::to_string(cookie)); }
};

struct FakePrefs final : Preferences {
    std::map<std::string, bool> values;
    int writes = 0;
    // A missing key gives nullopt rather than false, because the commands treat "never stored" as
    // on and a stored false as off.
    std::optional<bool> boolValue(const std::string& key) const override {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    // Counts calls, not changes, so storing the same value twice would also show up in writes.
    void setBool(const std::string& key, bool value) override {
        values[key] = value;
        ++writes;
    }
};

// The owner's menu work and the menu host's events go to the menu commands made after them (as the
// program's entry point does); the update checks the owner asks for are recorded.
struct ToMenus final : MenuWork, UpdateWork, MenuEvents {
    // Null until the end of SetUp. The forwarding methods test it because the delegate needs this
    // object in its constructor, before there are any commands to forward to.
    MenuCommands* menus = nullptr;
    std::vector<std::string> updates;
    void buildMenu() override {
        if (menus) menus->buildMenu();
    }
    void setAwake(bool on) override {
        if (menus) menus->setAwake(on);
    }
    void releaseAwake() override {
        if (menus) menus->releaseAwake();
    }
    // The words are what the tests compare: an update check chosen from the menu must arrive as
    // "loud", that is with quiet false.
    void checkUpdate(bool quiet) override { updates.push_back(quiet ? "quiet" : "loud"); }
    void doUpdate() override { updates.push_back("install"); }
    void chosen(Command c, const std::optional<std::string>& id, int index) override {
        if (menus) menus->perform(c, id, index);
    }
    void windowsChanged() override {
        if (menus) menus->windowsChanged();
    }
};

// Declaration order matters here. The host binds a reference to work, so work must come first, and
// the commands are declared last so that they are destroyed before the delegate and fakes they
// were given by reference.
struct MenuCommandsTest : ::testing::Test {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    ToMenus work;
    FakeMenuHost host{work};
    FakeInhibitor inhibitor;
    FakePrefs prefs;
    FakeWebHost web;
    FakeWindow mainWindow;
    std::shared_ptr<AppDelegate> app;
    std::unique_ptr<MenuCommands> menus;

    void SetUp() override {
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"77"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        // The same object serves as both the menu work and the update work, so either kind of
        // request from the delegate lands in one place.
        app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt,
                                            OwnerWork{&work, &work, {}});
        // Zoom, reload and page items act on this web view, and this window is entry 0 of the
        // window list.
        app->setMainViews(&web, &mainWindow);
        menus = std::make_unique<MenuCommands>(*app, shell, host, inhibitor, prefs);
        // From here on the delegate's requests reach the commands; with the pointer still null
        // they would be ignored without an error.
        work.menus = menus.get();
    }
    // Takes the same path as an operator's choice, from the host's events through ToMenus::chosen
    // to MenuCommands::perform. The defaults mean no page item id and no window index.
    void choose(Command c, std::optional<std::string> id = std::nullopt, int index = -1) {
        host.events.chosen(c, id, index);
    }
};

// Includes the "inhibit " that FakeInhibitor puts in front of the reason, so it can be compared
// with a recorded call directly.
const std::string kReason = "inhibit Orvell — 공연 중 화면 꺼짐 막기";

}  // namespace

TEST_F(MenuCommandsTest, StoredSettingIsOnUnlessAStoredFalse) {
    struct Case { std::optional<bool> stored; bool want; };
    for (const auto& c : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
        // Without clearing, the value of the previous case would remain and the case with nothing
        // stored would not test a missing key.
        prefs.values.clear();
        if (c.stored) prefs.values[kKeepAwakeKey] = *c.stored;
        // Attaching again on the same objects must read the setting afresh: the last case has to
        // turn off what the first two turned on.
        menus->attach();
        EXPECT_EQ(app->keepsAwake(), c.want);
    }
}

TEST_F(MenuCommandsTest, LaunchBuildsTheBarAndHoldsTheInhibition) {
    menus->attach();
    app->applicationDidFinishLaunching();
    ASSERT_EQ(host.installs.size(), 1u);
    // Four menus is the bar without any page menus; the menu op test below counts from the same
    // base.
    EXPECT_EQ(host.installs[0].menus.size(), 4u);
    EXPECT_EQ(inhibitor.calls, std::vector<std::string>{kReason});
    EXPECT_EQ(app->heldSleepID(), 42u);
    EXPECT_EQ(prefs.writes, 0);  // nothing stored until the user toggles
}

TEST_F(MenuCommandsTest, SetAwakeOnlyChangesWhatIsHeld) {
    menus->attach();
    // The calls are those of the one step, while sleepID is the state carried over from all the
    // steps before it.
    struct Step { bool on; std::vector<std::string> calls; std::uint32_t sleepID; };
    const Step steps[] = {
        {false, {}, 0},                      // nothing held: nothing to release
        {true, {kReason}, 42},
        {true, {}, 42},                      // already held: no second inhibition
        {false, {"uninhibit 42"}, 0},
        {false, {}, 0},
        {true, {kReason}, 43},
    };
    for (const auto& s : steps) {
        inhibitor.calls.clear();
        // Goes through the delegate, which asks for the change through its menu work and holds the
        // resulting cookie. The last step expects 43 because 42 was released and cookies are not
        // reused.
        app->setAwake(s.on);
        EXPECT_EQ(inhibitor.calls, s.calls) << s.on;
        EXPECT_EQ(app->heldSleepID(), s.sleepID) << s.on;
    }
}

TEST_F(MenuCommandsTest, AFailedInhibitionIsTriedAgainLater) {
    menus->attach();
    inhibitor.works = false;
    app->setAwake(true);
    // A failed request leaves the held id at 0, which reads as "nothing held". That is why the
    // second setAwake(true) asks again instead of stopping early.
    EXPECT_EQ(app->heldSleepID(), 0u);
    inhibitor.works = true;
    app->setAwake(true);
    EXPECT_EQ(app->heldSleepID(), 42u);
    // Both attempts are recorded, the failed one included.
    EXPECT_EQ(inhibitor.calls.size(), 2u);
}

TEST_F(MenuCommandsTest, ToggleTwiceReturnsToTheFirstStateAndWritesEachTime) {
    menus->attach();
    app->applicationDidFinishLaunching();
    // Drops the inhibition taken at launch, so the lists below hold just what the toggles caused.
    inhibitor.calls.clear();
    choose(Command::ToggleAwake);
    EXPECT_FALSE(app->keepsAwake());
    EXPECT_EQ(prefs.values[kKeepAwakeKey], false);
    EXPECT_EQ(inhibitor.calls, std::vector<std::string>{"uninhibit 42"});
    EXPECT_EQ(host.checks.back(), std::make_pair(std::string("keep-awake"), false));

    // A rebuild in between shows the current state, and toggling still works.
    app->dispatcher().receive("native", R"({"op":"menu","defs":[{"t":"Cues","items":[{"t":"GO","id":"go"}]}]})");
    ASSERT_EQ(host.installs.size(), 2u);
    // The item is found by position, fourth in the first menu, so inserting something above it
    // breaks this line. It must be unchecked because the bar is built from the current setting,
    // which the first toggle turned off.
    EXPECT_FALSE(host.installs[1].menus[0].items[3].checked);

    choose(Command::ToggleAwake);
    EXPECT_TRUE(app->keepsAwake());
    EXPECT_EQ(prefs.values[kKeepAwakeKey], true);
    EXPECT_EQ(prefs.writes, 2);
    EXPECT_EQ(inhibitor.calls, (std::vector<std::string>{"uninhibit 42", kReason}));
    EXPECT_EQ(host.checks.back(), std::make_pair(std::string("keep-awake"), true));
    // Switching back on takes a new cookie: 42 was released by the first toggle, so 43 is held
    // now.
    EXPECT_EQ(app->heldSleepID(), 43u);
}

TEST_F(MenuCommandsTest, TerminationReleasesOnlyWhatIsHeld) {
    for (bool stored : {true, false}) {
        prefs.values[kKeepAwakeKey] = stored;
        inhibitor.calls.clear();
        // Makes a new delegate and new commands for each setting, while the inhibitor with its
        // counter is kept. The expected 42 still holds, since the pass with the setting off takes
        // no cookie.
        SetUp();
        prefs.values[kKeepAwakeKey] = stored;
        menus->attach();
        app->applicationDidFinishLaunching();
        app->applicationWillTerminate();
        if (stored) {
            EXPECT_EQ(inhibitor.calls, (std::vector<std::string>{kReason, "uninhibit 42"}));
        } else {
            EXPECT_TRUE(inhibitor.calls.empty());  // with the setting off, no power call at all
        }
        EXPECT_EQ(app->heldSleepID(), 0u);
    }
}

TEST_F(MenuCommandsTest, MenuOpRebuildsOnlyForAnArrayOfDictionaries) {
    menus->attach();
    // Gives one install of four menus to start from, so the first accepted op makes the second
    // install.
    menus->buildMenu();
    const std::string ops[] = {
        R"({"op":"menu","defs":[{"t":"Cues","items":[{"t":"GO","id":"go"}]}]})",
        R"({"op":"menu","defs":{"t":"Cues"}})",
        R"({"op":"menu","defs":[{"t":"Cues"},3]})",
        R"({"op":"menu"})",
        R"({"op":"menu","defs":[]})",
    };
    std::vector<std::size_t> counts;
    // Two numbers are stored per op. One page menu gives 5 menus and install 2; the object, the
    // mixed array and the missing defs leave both numbers alone; the empty array counts as valid
    // and rebuilds the bar without page menus, giving 4 and 3.
    for (const auto& op : ops) {
        app->dispatcher().receive("native", op);
        counts.push_back(host.installs.back().menus.size());
        counts.push_back(host.installs.size());
    }
    // menus in the bar, installs so far, after each op
    EXPECT_EQ(counts, (std::vector<std::size_t>{5, 2, 5, 2, 5, 2, 5, 2, 4, 3}));
}

TEST_F(MenuCommandsTest, PageItemsRunInTheMainWebView) {
    menus->attach();
    // The script first tests that the page defines the function, so a page without it is left
    // undisturbed. In the last case the apostrophe must arrive behind a backslash.
    choose(Command::WebMenu, std::string("go.next"));
    choose(Command::WebMenu, std::nullopt);            // no id: nothing
    choose(Command::WebMenu, std::string("it's"));     // the id cannot end the quoted text
    EXPECT_EQ(web.evaluated, (std::vector<std::string>{"window.__macMenuRun&&__macMenuRun('go.next')",
                                                        "window.__macMenuRun&&__macMenuRun('it\\'s')"}));
}

TEST_F(MenuCommandsTest, ZoomSteps) {
    menus->attach();
    // A step is 0.1 and the result is held between 0.5 and 2.0. From 1.95 the sum would be 2.05
    // and becomes 2.0; a start outside the range, such as 2.3 or 0.45, also ends on the nearer
    // limit.
    struct Case { double from; Command c; double want; };
    const Case cases[] = {
        {1.95, Command::ZoomIn, 2.0}, {2.0, Command::ZoomIn, 2.0}, {2.3, Command::ZoomIn, 2.0},
        {1.0, Command::ZoomIn, 1.0 + 0.1}, {0.5, Command::ZoomOut, 0.5}, {0.45, Command::ZoomOut, 0.5},
        {0.55, Command::ZoomOut, 0.5}, {1.0, Command::ZoomOut, 1.0 - 0.1},
        {1.7, Command::ZoomReset, 1.0}, {0.3, Command::ZoomReset, 1.0},
    };
    for (const auto& c : cases) {
        web.zoom = c.from;
        choose(c.c);
        EXPECT_EQ(web.zoom, c.want) << c.from;  // exact: no rounding to tenths
    }
    // Steps accumulate in floating point without snapping.
    web.zoom = 1.0;
    for (int i = 0; i < 3; ++i) choose(Command::ZoomIn);
    // Written as the same additions in the same order, because the comparison is exact and
    // repeated sums of 0.1 need not equal the literal 1.3.
    EXPECT_EQ(web.zoom, 1.0 + 0.1 + 0.1 + 0.1);
}

TEST_F(MenuCommandsTest, ReloadGoesToTheStartAfterAFailureOrWithoutAnAddress) {
    menus->attach();
    // Either condition alone must lead to the start address: a failed load with an address
    // present, or an empty address with no failure. The third case inherits the failure of the
    // second, so the flag has to be cleared before the empty address can be what decides.
    struct Case { bool failed; std::string uri; bool wantStart; };
    const Case cases[] = {{false, "https://cue.example/cue/show/3", false}, {true, "https://cue.example/cue/", true},
                          {false, "", true}};
    for (const auto& c : cases) {
        web.loads.clear();
        web.reloads = 0;
        if (c.failed) app->didFailNavigation(-1004, "Could not connect to server");
        while (!c.failed && app->lastLoadFailed()) app->didFinishNavigation();  // the offline page's, then one of its own
        web.uri = c.uri;
        choose(Command::ReloadPage);
        if (c.wantStart) {
            EXPECT_EQ(web.loads, (std::vector<std::pair<std::string, double>>{{"https://cue.example/cue/", 60.0}}));
            EXPECT_EQ(web.reloads, 0);
        } else {
            EXPECT_TRUE(web.loads.empty());
            EXPECT_EQ(web.reloads, 1);
        }
    }
    web.loads.clear();
    web.uri = "https://cue.example/cue/show/3";
    app->didFailNavigation(-1004, "Could not connect to server");
    // Going home loads the start address although the view has another one, and asking for the
    // load does not by itself reset the failure flag.
    choose(Command::GoHome);
    EXPECT_EQ(web.loads, (std::vector<std::pair<std::string, double>>{{"https://cue.example/cue/", 60.0}}));
    EXPECT_TRUE(app->lastLoadFailed());  // only a finished load clears it
}

TEST_F(MenuCommandsTest, OpenInBrowserHandsOverTheCurrentAddress) {
    menus->attach();
    web.uri = "https://cue.example/cue/show/3?act=2";
    choose(Command::OpenInBrowser);
    // With no current address the start address is handed over instead.
    web.uri = "";
    choose(Command::OpenInBrowser);
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://cue.example/cue/show/3?act=2", "https://cue.example/cue/"}));
}

TEST_F(MenuCommandsTest, FixedItemsReachTheirCommands) {
    menus->attach();
    for (Command c : {Command::About, Command::Hide, Command::Cut, Command::Copy, Command::Paste, Command::SelectAll,
                      Command::FullScreen, Command::Minimize, Command::CheckUpdate, Command::Quit,
                      Command::ShowInspector})
        choose(c);
    // The version and build come from the JSON given in SetUp, and 0 to 3 are Cut, Copy, Paste and
    // SelectAll. Nine entries for eleven choices: the update check and Quit go to other objects,
    // checked next.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"about 1.4 77", "hide", "edit 0", "edit 1", "edit 2", "edit 3",
                                                     "fullscreen", "minimize", "inspector"}));
    EXPECT_EQ(work.updates, std::vector<std::string>{"loud"});
    EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
}

TEST_F(MenuCommandsTest, WindowListNamesTheOpenWindowsAndRaisesTheOneChosen) {
    menus->attach();
    FakeWebHost panelWeb, stageWeb;
    app->openPanel(&panelWeb, {}, "Panel");
    app->openPanel(&stageWeb, {}, "Stage");
    // Stops the test here on a wrong count, since the next lines index into the list.
    ASSERT_EQ(shell.made.size(), 2u);
    FakeWindow& panel = *shell.made[0].window;
    FakeWindow& stage = *shell.made[1].window;
    menus->windowsChanged();
    ASSERT_FALSE(host.windowLists.empty());
    std::vector<std::string> names;
    for (const auto& item : host.windowLists.back()) names.push_back(item.title);
    EXPECT_EQ(names, (std::vector<std::string>{"Orvell", "Panel", "Stage"}));

    // The index is a place in the list just named: 0 is the main window, 1 the panel, 2 the stage.
    choose(Command::RaiseWindow, std::nullopt, 2);
    choose(Command::RaiseWindow, std::nullopt, 0);
    app->windowWillClose(&stage);
    choose(Command::RaiseWindow, std::nullopt, 2);   // that window is gone: nothing
    choose(Command::RaiseWindow, std::nullopt, -1);
    // Exactly one, so the second choice of index 2, made after the stage closed, raised nothing;
    // neither it nor -1 fell back to another window.
    EXPECT_EQ(stage.presents, 1);
    EXPECT_EQ(mainWindow.presents, 1);
    EXPECT_EQ(panel.presents, 0);
}
