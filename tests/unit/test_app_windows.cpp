#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "fakes.h"

using namespace orvell;
using namespace orvell::testing;

namespace {
// Three monitors side by side without gap or overlap: x runs from 0 to 1919, from 1920 to 3199,
// and from 3200 on. A window's position therefore picks out one of them.
const Rect kA{0, 0, 1920, 1080}, kB{1920, 0, 1280, 720}, kC{3200, 0, 1024, 768};

struct WindowsTest : ::testing::Test {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    std::shared_ptr<AppDelegate> app;
    // Held by pointer so that a view's address survives growth of the vector; windows are looked
    // up by that address.
    std::vector<std::unique_ptr<FakeWebHost>> views;

    void SetUp() override {
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"2.4"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
        app->applicationDidFinishLaunching();
        // Set after launch, because the layout is read when a window is requested. The number is
        // the index of the primary monitor.
        shell.layout = {{kA, kB, kC}, 0};
        shell.mainWindow.where = Rect{260, 90, 1400, 900};
        shell.webHost.loads.clear();
    }
    // A web view as the platform makes it for a request.
    FakeWebHost* newView() {
        views.push_back(std::make_unique<FakeWebHost>());
        return views.back().get();
    }
    // Records in shell.made outlast the window's closing, so a test can still look up a closed
    // window and count its calls.
    FakeWindow* windowOf(const WebHost* web) {
        for (auto& m : shell.made)
            if (m.web == web) return m.window.get();
        return nullptr;
    }
    std::vector<std::optional<int>> covered() {
        std::vector<std::optional<int>> out;
        for (auto& m : shell.made) out.push_back(m.spec.coverMonitor);
        return out;
    }
};
}  // namespace

TEST_F(WindowsTest, RequestsThatNeedNoNewWebView) {
    FakeWebHost* panel = newView();
    EXPECT_EQ(app->createWebView(&shell.webHost, "https://cue.example/cue/next.html").action, NewWindowAction::None);
    EXPECT_EQ(shell.webHost.loads, (std::vector<std::pair<std::string, double>>{{"https://cue.example/cue/next.html", 60.0}}));
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/next.html"), (NewWindowRoute{NewWindowAction::Panel, "Orvell"}));
    EXPECT_EQ(app->createWebView(&shell.webHost, "https://elsewhere.example/a", true).action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, "mailto:crew@cue.example").action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(&shell.webHost, std::nullopt).action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, std::nullopt), (NewWindowRoute{NewWindowAction::Panel, kPlayBarTitle}));
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://elsewhere.example/a"}));
    EXPECT_EQ(shell.webHost.loads.size(), 1u);
    EXPECT_TRUE(app->stageWindows().empty());
}

TEST_F(WindowsTest, StageWindowsTakeFreeMonitorsAndGiveThemBack) {
    FakeWebHost *s1 = newView(), *s2 = newView(), *s3 = newView(), *s4 = newView();
    app->openStage(s1, {});
    app->openStage(s2, {});
    app->openStage(s3, {});
    EXPECT_EQ(covered(), (std::vector<std::optional<int>>{1, 2, std::nullopt}));
    EXPECT_EQ(shell.made[2].spec.width, 960);
    EXPECT_EQ(shell.made[2].spec.height, 560);
    ASSERT_EQ(app->stageWindows().size(), 3u);

    // The user closes the first: its page hears window.close(), the view leaves the window, the monitor is free.
    app->windowWillClose(windowOf(s1));
    EXPECT_EQ(s1->evaluated, (std::vector<std::string>{"window.close()"}));
    EXPECT_EQ(windowOf(s1)->detaches, 1);
    EXPECT_EQ(windowOf(s1)->closes, 0);
    ASSERT_EQ(app->stageWindows().size(), 2u);
    app->openStage(s4, {});
    EXPECT_EQ(shell.made[3].spec.coverMonitor, 1);

    // A second notice for the same window finds nothing.
    app->windowWillClose(windowOf(s1));
    EXPECT_EQ(s1->evaluated.size(), 1u);
}

TEST(StageBurst, StageWindowsAskedForInOneBurstTakeAMonitorEachBeforeTheDesktopPlacesThem) {
    // One cue starts both projectors and a third view: the second and third are asked for before the desktop
    // has put the first on its monitor (its frame nowhere yet, or still at the main screen's corner).
    for (std::optional<Rect> where : {std::optional<Rect>{}, std::optional<Rect>{Rect{0, 0, 1280, 720}}}) {
        SCOPED_TRACE(where ? "at the corner" : "nowhere yet");
        FakeShell shell;
        FakeSystem sys;
        ManualMainQueue queue;
        auto values = makeLaunchValues("cue.example", std::string(R"({"CFBundleShortVersionString":"2.4"})"),
                                       "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        auto app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
        app->applicationDidFinishLaunching();
        shell.layout = {{kA, kB, kC}, 0};
        shell.mainWindow.where = Rect{260, 90, 1400, 900};
        shell.unplaced = where;
        std::vector<std::unique_ptr<FakeWebHost>> views;
        for (int i = 0; i < 4; ++i) views.push_back(std::make_unique<FakeWebHost>());
        app->openStage(views[0].get(), {});
        app->openStage(views[1].get(), {});
        app->openStage(views[2].get(), {});
        std::vector<std::optional<int>> covered;
        for (auto& m : shell.made) covered.push_back(m.spec.coverMonitor);
        EXPECT_EQ(covered, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
        // A panel keeps off both covered monitors too: it goes on the main window's.
        app->openPanel(views[3].get(), {}, kGridTitle);
        ASSERT_TRUE(shell.made.back().spec.position);
        EXPECT_LT(shell.made.back().spec.position->x, kB.x);
    }
}

TEST_F(WindowsTest, APanelMovedOntoAMonitorMakesItUsed) {
    FakeWebHost *grid = newView(), *stage = newView();
    app->openPanel(grid, {}, kGridTitle);
    windowOf(grid)->where = Rect{2000, 50, 980, 720};  // dragged onto the second monitor
    app->openStage(stage, {});
    // Use is judged by where a window is now: x 2000 lies on monitor 1, 0 belongs to the main
    // window, and so 2 is left.
    EXPECT_EQ(shell.made.back().spec.coverMonitor, 2);
}

TEST_F(WindowsTest, HomeIsTheMainWindowsMonitorOrThePrimary) {
    shell.mainWindow.where = Rect{2000, 10, 1000, 600};  // main window on the second monitor
    app->openStage(newView(), {});
    EXPECT_EQ(shell.made.back().spec.coverMonitor, 0);
    for (const auto& made : shell.made) app->windowWillClose(made.window.get());
    shell.made.clear();
    shell.mainWindow.where.reset();  // on no monitor (hidden)
    shell.layout.primary = 2;
    app->openStage(newView(), {});
    EXPECT_EQ(shell.made.back().spec.coverMonitor, 0);
}

TEST_F(WindowsTest, MonitorsAddedLaterAreUsedAtTheNextRequest) {
    shell.layout = {{kA}, 0};
    app->openStage(newView(), {});
    EXPECT_FALSE(shell.made.back().spec.coverMonitor);
    shell.layout = {{kA, kB}, 0};
    app->openStage(newView(), {});
    EXPECT_EQ(shell.made.back().spec.coverMonitor, 1);
}

TEST_F(WindowsTest, APageClosingItsWindowRunsNoCloseScript) {
    FakeWebHost *panel = newView(), *bar = newView();
    app->openPanel(panel, {}, kPanelTitle);
    app->openPanel(bar, {600, 80, 10, 10}, kPlayBarTitle);
    app->webViewDidClose(panel);
    EXPECT_EQ(windowOf(panel)->closes, 1);
    EXPECT_TRUE(panel->evaluated.empty());
    ASSERT_EQ(app->stageWindows().size(), 1u);
    EXPECT_EQ(app->stageWindows()[0].web, bar);
    // The main web view and views already gone are not secondary windows.
    app->webViewDidClose(&shell.webHost);
    app->webViewDidClose(panel);
    EXPECT_EQ(windowOf(panel)->closes, 1);
    EXPECT_EQ(app->stageWindows().size(), 1u);
    // Nothing else is closed with it.
    EXPECT_EQ(windowOf(bar)->closes, 0);
    EXPECT_EQ(shell.calls.back(), "activate");
}

TEST_F(WindowsTest, PinReachesPlayBarsOnly) {
    FakeWebHost *bar = newView(), *stage = newView(), *grid = newView();
    app->openPanel(bar, {}, kPlayBarTitle);
    app->openStage(stage, {});
    app->openPanel(grid, {}, kGridTitle);
    // A play bar starts out above other windows; the message then turns that off for it alone.
    EXPECT_TRUE(shell.made[0].spec.keepAbove);
    app->dispatcher().dispatch("native", {{"op", "pin"}, {"on", false}});
    EXPECT_EQ(windowOf(bar)->pinCalls, 1);
    EXPECT_FALSE(windowOf(bar)->pinned);
    EXPECT_EQ(windowOf(stage)->pinCalls, 0);
    EXPECT_EQ(windowOf(grid)->pinCalls, 0);
}

TEST_F(WindowsTest, ViewsWithForeignContentOpenNoStageWindowsOrPlayBars) {
    FakeWebHost* panel = newView();
    panel->foreignOrigin = "https://widgets.example";
    EXPECT_EQ(app->createWebView(panel, std::nullopt).action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/stage.html").action, NewWindowAction::None);
    // A panel of the server's pages only on the operator's action in the page's own frame: the frame inside
    // it could have asked, and would get a window with the bridge.
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/grid.html").action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/grid.html", true).title, kGridTitle);
    panel->inputInServer = false;
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/grid.html", true).action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, "https://elsewhere.example/", true).action, NewWindowAction::None);
    panel->serverPage = false;
    EXPECT_EQ(app->createWebView(panel, "https://cue.example/cue/grid.html").action, NewWindowAction::None);
    EXPECT_EQ(app->createWebView(panel, "https://elsewhere.example/", true).action, NewWindowAction::None);
    EXPECT_TRUE(shell.opened.empty());
    shell.webHost.foreignOrigin = "https://widgets.example";
    EXPECT_EQ(app->createWebView(&shell.webHost, "https://cue.example/cue/stage.html").action, NewWindowAction::None);
}

TEST_F(WindowsTest, ACoveringStageWindowLeavesWithItsMonitorAndComesBackWithIt) {
    shell.layout.names = {"DUMMY0", "DUMMY1", "DUMMY2"};
    FakeWebHost *first = newView(), *second = newView(), *titled = newView();
    app->openStage(first, {});
    app->openStage(second, {});
    app->openStage(titled, {});  // no free monitor: a titled window, never moved by these rules
    FakeWindow *a = windowOf(first), *b = windowOf(second), *t = windowOf(titled);
    ASSERT_EQ(covered(), (std::vector<std::optional<int>>{1, 2, std::nullopt}));

    // The second monitor's output goes off: its window leaves the screen; the others stay as they are.
    shell.layout = {{kA, kC}, 0, {"DUMMY0", "DUMMY2"}};
    app->monitorsChanged();
    EXPECT_EQ(a->moves, (std::vector<std::string>{"withdraw"}));
    EXPECT_TRUE(b->moves.empty());
    EXPECT_TRUE(t->moves.empty());
    EXPECT_EQ(app->stageWindows().size(), 3u) << "the page keeps its window";
    EXPECT_TRUE(first->evaluated.empty());
    app->monitorsChanged();  // told again: nothing more
    EXPECT_EQ(a->moves.size(), 1u);

    // Back, at another place: covered again where it is now.
    shell.layout = {{kA, kC, Rect{4224, 0, 1280, 720}}, 0, {"DUMMY0", "DUMMY2", "DUMMY1"}};
    app->monitorsChanged();
    EXPECT_EQ(a->moves, (std::vector<std::string>{"withdraw", "cover 2"}));
    EXPECT_TRUE(b->moves.empty());

    // Away again, and the operator drags the main window onto that monitor when it is back: the window
    // waits, as a new stage window would not go there either, and covers it once the main window left.
    shell.layout = {{kA, kC}, 0, {"DUMMY0", "DUMMY2"}};
    app->monitorsChanged();
    shell.layout = {{kA, kC, Rect{4224, 0, 1280, 720}}, 0, {"DUMMY0", "DUMMY2", "DUMMY1"}};
    shell.mainWindow.where = Rect{4300, 20, 900, 600};
    std::size_t scheduled = queue.delayed().size();
    app->monitorsChanged();
    EXPECT_EQ(a->moves, (std::vector<std::string>{"withdraw", "cover 2", "withdraw"}));
    // Nothing tells when the main window leaves: while it waits, it looks again once a second.
    ASSERT_EQ(queue.delayed().size(), scheduled + 1);
    EXPECT_EQ(queue.delayed().back().seconds, 1.0);
    app->monitorsChanged();
    EXPECT_EQ(queue.delayed().size(), scheduled + 1) << "one look at a time";
    queue.fireDelayed(queue.delayed().size() - 1);
    EXPECT_EQ(a->moves.size(), 3u);
    ASSERT_EQ(queue.delayed().size(), scheduled + 1) << "still waiting";
    shell.mainWindow.where = Rect{260, 90, 1400, 900};
    queue.fireDelayed(queue.delayed().size() - 1);
    EXPECT_EQ(a->moves.back(), "cover 2");
    EXPECT_EQ(queue.delayed().size(), scheduled) << "covering: no more looks";

    // Closed while away, it is forgotten.
    shell.layout = {{kA, kC}, 0, {"DUMMY0", "DUMMY2"}};
    app->monitorsChanged();
    app->windowWillClose(a);
    shell.layout = {{kA, kB, kC}, 0, {"DUMMY0", "DUMMY1", "DUMMY2"}};
    app->monitorsChanged();
    EXPECT_EQ(a->moves.back(), "withdraw");
}

TEST_F(WindowsTest, AStageWindowOpenedWhileAnotherIsAwayKeepsTheMonitorItGot) {
    shell.layout.names = {"DUMMY0", "DUMMY1", "DUMMY2"};
    FakeWebHost *first = newView(), *second = newView();
    app->openStage(first, {});
    shell.layout = {{kA, kC}, 0, {"DUMMY0", "DUMMY2"}};
    app->monitorsChanged();
    // A new request while the first is away takes the free third monitor (index 1 now).
    app->openStage(second, {});
    EXPECT_EQ(shell.made.back().spec.coverMonitor, 1);
    shell.layout = {{kA, kB, kC}, 0, {"DUMMY0", "DUMMY1", "DUMMY2"}};
    windowOf(second)->where = kC;
    app->monitorsChanged();
    EXPECT_EQ(windowOf(first)->moves, (std::vector<std::string>{"withdraw", "cover 1"}));
    EXPECT_TRUE(windowOf(second)->moves.empty());
}
