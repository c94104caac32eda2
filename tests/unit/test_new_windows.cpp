/*
 * Checks where a window requested by a page goes and how it is placed, as plain functions over
 * addresses, rectangles and monitor lists. An address first gives a route: nothing, the main view,
 * a panel, a stage window or the system. The requester then may reduce that route to nothing. For
 * a window of the program's own, the features recovered from the engine's geometry reports and the
 * monitor layout give its size, position and flags. Monitors are named by their index in the
 * layout, and positions are desktop coordinates, so a place on the second monitor includes that
 * monitor's offset.
 */
#include <gtest/gtest.h>

#include "web/new_windows.h"

using namespace orvell;

namespace {
using A = NewWindowAction;
const std::string kPlay = kPlayBarTitle;

// One address with two expectations, because the same request can end differently for the main web
// view and for a secondary one.
struct RouteCase {
    std::optional<std::string> url;
    NewWindowRoute fromMain;
    NewWindowRoute fromSecondary;
};

std::string show(const std::optional<std::string>& url) { return url ? "\"" + *url + "\"" : "(no URL)"; }
}  // namespace

TEST(NewWindowRouting, HostWithoutPort) {
    HostSetting server = parseHostSetting("cue.example");
    // A default route means that nothing opens. The title is empty for routes that make no window
    // of their own, and the comparison covers the title as well as the action.
    const NewWindowRoute none{}, main{A::LoadInMain, ""}, external{A::OpenExternally, ""};
    const NewWindowRoute play{A::Panel, kPlay}, stage{A::Stage, kStageTitle}, grid{A::Panel, kGridTitle},
        script{A::Panel, kScriptTitle}, panel{A::Panel, kPanelTitle};
    // The path is matched by its parts, not by the whole address: stage.html counts in any
    // directory, and /cue/scripts/a.html counts as a script page. A longer ending such as
    // stage.html.bak does not match, and the same words after ? or # are ignored.
    const RouteCase cases[] = {
        // Blank: a play bar from a secondary web view, nothing from the main one.
        {std::nullopt, none, play},
        {"", none, play},
        {"about:blank", none, play},
        // Same host, by path (rules 3 to 5 whoever asks), query and fragment not being part of the path.
        {"https://cue.example/cue/stage.html", stage, stage},
        {"https://cue.example/other/stage.html?x=1#top", stage, stage},
        {"https://cue.example/cue/grid.html", grid, grid},
        {"https://cue.example/cue/script", script, script},
        {"https://cue.example/show/cue/scripts/a.html?b", script, script},
        {"https://cue.example/cue/stage.html.bak", main, panel},
        {"https://cue.example/cue/index.html?next=/stage.html", main, panel},
        {"https://cue.example/cue/#/grid.html", main, panel},
        {"https://cue.example/cue/", main, panel},
        {"https://cue.example", main, panel},
        // Plain http of the same host is not the server: anyone on the way could rewrite it.
        {"http://cue.example/cue/", external, external},
        {"https://cue.example:8443/cue/", external, external},  // without a port in the setting: 443 only
        // Elsewhere: web addresses to the system, everything else dropped.
        {"https://other.example/cue/stage.html", external, external},
        {"https://cue.example.other.test/cue/", external, external},
        {"http://other.example/", external, external},
        {"mailto:crew@cue.example", none, none},
        {"javascript:alert(1)", none, none},
        {"data:text/html,<p>x</p>", none, none},
        {"cuelist:open", none, none},
        {"not a url", none, none},
    };
    for (const auto& c : cases) {
        // The second argument says that the main web view is asking. An ordinary server page then
        // replaces the page in that view, where a secondary view gets a new panel.
        EXPECT_EQ(routeNewWindow(c.url, true, server), c.fromMain) << "from the main web view: " << show(c.url);
        EXPECT_EQ(routeNewWindow(c.url, false, server), c.fromSecondary) << "from a secondary: " << show(c.url);
    }
}

TEST(NewWindowRouting, HostWithPortComparesThePort) {
    // With a port in the setting, the same host on another port or on none is a foreign address.
    // It goes to the system even when its path is that of the stage or grid page.
    HostSetting server = parseHostSetting("127.0.0.1:8443");
    const NewWindowRoute external{A::OpenExternally, ""};
    const RouteCase cases[] = {
        {"https://127.0.0.1:8443/cue/stage.html", {A::Stage, kStageTitle}, {A::Stage, kStageTitle}},
        {"https://127.0.0.1:8443/cue/", {A::LoadInMain, ""}, {A::Panel, kPanelTitle}},
        {"https://127.0.0.1/cue/stage.html", external, external},
        {"https://127.0.0.1:9443/cue/grid.html", external, external},
        {"http://127.0.0.1:8443x/cue/", external, external},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routeNewWindow(c.url, true, server), c.fromMain) << show(c.url);
        EXPECT_EQ(routeNewWindow(c.url, false, server), c.fromSecondary) << show(c.url);
    }
}

namespace {
// Three monitors side by side; the primary is the first unless a case says otherwise.
const Rect kA{0, 0, 1920, 1080}, kB{1920, 0, 1280, 720}, kC{3200, 0, 1024, 768};

// A position carries x and y only. Width and height must stay 0 in the result too, since whole
// rectangles are compared.
Rect at(int x, int y) { return {x, y, 0, 0}; }
}  // namespace

// A stage window covers the first monitor that is neither home nor used. If none is left it
// becomes a titled window centred on the main screen, 960 x 560 unless a size is asked for and at
// most 1280 x 720. On the 1920 x 1080 screen the default sits at (1920 - 960) / 2 = 480 and (1080
// - 560) / 2 = 260.
TEST(StagePlacement, FirstFreeMonitorElseALimitedTitledWindow) {
    struct Case {
        const char* what;
        MonitorLayout layout;
        // The main window's monitor, which a stage window leaves free. When it is unknown the
        // primary takes its place, and without a primary the first monitor.
        std::optional<int> home;
        std::vector<int> used;
        // The requested size counts in the fallback alone, each dimension capped by itself: 900
        // high becomes 720 while the missing width stays 960. A requested position is ignored even
        // there, as the row with 5, 5 shows.
        WindowFeatures features;
        std::optional<int> cover;   // monitor covered, or the fallback below
        int width, height;
        std::optional<Rect> position;
    };
    const MonitorLayout three{{kA, kB, kC}, 0};
    const Case cases[] = {
        {"second monitor first", three, 0, {}, {}, 1, 1280, 720, at(1920, 0)},
        {"third when the second is used", three, 0, {1}, {}, 2, 1024, 768, at(3200, 0)},
        {"a panel on the second counts as used", three, 0, {1, 1}, {}, 2, 1024, 768, at(3200, 0)},
        {"main window moved to the second", three, 1, {}, {}, 0, 1920, 1080, at(0, 0)},
        {"no main window monitor: the primary is home", three, std::nullopt, {}, {}, 1, 1280, 720, at(1920, 0)},
        {"no main window monitor, primary third", {{kA, kB, kC}, 2}, std::nullopt, {}, {}, 0, 1920, 1080, at(0, 0)},
        {"no primary: the first is home", {{kA, kB, kC}, std::nullopt}, std::nullopt, {}, {}, 1, 1280, 720, at(1920, 0)},
        {"all taken: 960 x 560 centred on the main screen", three, 0, {1, 2}, {}, std::nullopt, 960, 560, at(480, 260)},
        {"all taken, requested size", three, 0, {1, 2}, {800, 450, 5, 5}, std::nullopt, 800, 450, at(560, 315)},
        {"all taken, capped at 1280 x 720", three, 0, {1, 2}, {4000, 3000, {}, {}}, std::nullopt, 1280, 720, at(320, 180)},
        {"all taken, one value capped", three, 0, {1, 2}, {{}, 900, {}, {}}, std::nullopt, 960, 720, at(480, 180)},
        {"one monitor", {{kA}, 0}, 0, {}, {}, std::nullopt, 960, 560, at(480, 260)},
        {"no monitor at all", {{}, std::nullopt}, std::nullopt, {}, {}, std::nullopt, 960, 560, std::nullopt},
    };
    for (const auto& c : cases) {
        SecondaryWindowSpec s = stageSpec(c.features, c.layout, c.home, c.used);
        EXPECT_EQ(s.title, kStageTitle) << c.what;
        EXPECT_EQ(s.coverMonitor, c.cover) << c.what;
        // Covering decides the frame: a window that fills a monitor has no title bar and is
        // sticky, and the fallback is the reverse.
        EXPECT_EQ(s.decorated, !c.cover) << c.what;
        EXPECT_EQ(s.sticky, c.cover.has_value()) << c.what;
        EXPECT_FALSE(s.keepAbove) << c.what;
        EXPECT_TRUE(s.black) << c.what;
        // Checked for both forms, so even the titled fallback must not ask for the keyboard.
        EXPECT_FALSE(s.focus) << c.what;
        EXPECT_EQ(s.width, c.width) << c.what;
        EXPECT_EQ(s.height, c.height) << c.what;
        EXPECT_EQ(s.position, c.position) << c.what;
    }
}

// Panels default to 980 x 720 and are raised to a minimum of 320 x 240, or 420 x 70 for a play
// bar. The size is settled before centring: a request for 100 x 100 becomes 320 x 240 and lands at
// (1920 - 320) / 2 = 800 and (1080 - 240) / 2 = 420.
TEST(PanelPlacement, SizesMinimaAndThePlayBar) {
    struct Case {
        const char* what;
        std::string title;
        WindowFeatures features;
        MonitorLayout layout;
        int width, height, minWidth, minHeight;
        // A play bar uses its requested place only when x and y are both given, counted from the
        // primary's corner: x 10 on a primary that starts at 1920 gives 1930. A given 0 is a real
        // place here and differs from an absent value.
        std::optional<Rect> position;
        bool pinned;
    };
    const MonitorLayout three{{kA, kB, kC}, 0};
    // The primary is the second monitor here, so centring has to add its offset: 1920 + (1280 -
    // 980) / 2 = 2070, and 0 down because the panel is exactly as high as the screen.
    const MonitorLayout primarySecond{{kA, kB}, 1};
    const Case cases[] = {
        {"default panel, centred on the main screen", kPanelTitle, {}, three, 980, 720, 320, 240, at(470, 180), false},
        {"requested size", kGridTitle, {400, 300, {}, {}}, three, 400, 300, 320, 240, at(760, 390), false},
        {"x and y place only play bars", kScriptTitle, {400, 300, 5, 6}, three, 400, 300, 320, 240, at(760, 390), false},
        {"below the minimum", kPanelTitle, {100, 100, {}, {}}, three, 320, 240, 320, 240, at(800, 420), false},
        {"centred on the primary", kPanelTitle, {}, primarySecond, 980, 720, 320, 240, at(2070, 0), false},
        {"play bar without a place", kPlay, {600, 80, {}, {}}, three, 600, 80, 420, 70, at(660, 500), true},
        {"play bar at x and y", kPlay, {600, 80, 50, 60}, three, 600, 80, 420, 70, at(50, 60), true},
        {"play bar at 0, 0", kPlay, {600, 80, 0, 0}, three, 600, 80, 420, 70, at(0, 0), true},
        {"play bar: x and y from the primary", kPlay, {600, 80, 10, 20}, primarySecond, 600, 80, 420, 70, at(1930, 20), true},
        {"play bar with x only is centred", kPlay, {600, 80, 50, {}}, three, 600, 80, 420, 70, at(660, 500), true},
        {"play bar below its minimum", kPlay, {300, 40, {}, {}}, three, 420, 70, 420, 70, at(750, 505), true},
        {"no monitor", kPlay, {600, 80, 50, 60}, {{}, std::nullopt}, 600, 80, 420, 70, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The title picks the rules: the play bar's title brings its own minimum, the requested
        // place and the pinning.
        SecondaryWindowSpec s = panelSpec(c.features, c.title, c.layout);
        EXPECT_EQ(s.title, c.title) << c.what;
        EXPECT_TRUE(s.decorated) << c.what;
        EXPECT_EQ(s.width, c.width) << c.what;
        EXPECT_EQ(s.height, c.height) << c.what;
        EXPECT_EQ(s.minWidth, c.minWidth) << c.what;
        EXPECT_EQ(s.minHeight, c.minHeight) << c.what;
        EXPECT_EQ(s.position, c.position) << c.what;
        // Pinned stands for two flags that go together, staying above other windows and being
        // sticky; both are off for ordinary panels.
        EXPECT_EQ(s.keepAbove, c.pinned) << c.what;
        EXPECT_EQ(s.sticky, c.pinned) << c.what;
        EXPECT_TRUE(s.focus) << c.what;
        EXPECT_FALSE(s.coverMonitor) << c.what;
    }
}

// The monitor with the largest shared area wins, not the one holding the frame's corner. In the
// row at 3000, 700 the shares are 200 x 20 = 4000 on the second monitor and 200 x 68 = 13600 on
// the third, although the corner lies on the second.
TEST(MonitorOf, MostOfTheFrameDecides) {
    // The answer is an index into this list. A frame that shares no area with any entry has no
    // monitor, and touching an edge or a corner counts as no area.
    const std::vector<Rect> monitors{kA, kB, kC};
    struct Case {
        Rect frame;
        std::optional<int> monitor;
    };
    const Case cases[] = {
        {{100, 100, 800, 600}, 0},
        {{1920, 0, 1280, 720}, 1},
        {{1800, 100, 400, 300}, 1},   // 120 px on the first, 280 on the second
        {{1700, 100, 400, 300}, 0},   // 220 on the first, 180 on the second
        {{3000, 700, 400, 300}, 2},   // 20 rows on the second, 68 on the third
        {{5000, 0, 100, 100}, std::nullopt},
        {{-500, -500, 400, 400}, std::nullopt},
        {{1920, 720, 100, 100}, std::nullopt},  // touches corners only
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitorOf(c.frame, monitors), c.monitor) << c.frame.x << "," << c.frame.y;
}

// The engine reports geometry, not the features that were asked for, so they are read back from
// the first report. A 0 there means the value was not given, and a later report only fills the
// gaps: 400 x 0 followed by 400 x 900 means a width alone. In the same way a first height of 80
// stands, although the engine then raises it to 100.
TEST(WindowFeaturesFromTheEngine, GeometryChangesAsWebKitReportsThem) {
    // Sequences measured with WebKitGTK 2.50 for window.open features; the opener's window is 1400 x 900
    // at 260, 90 unless a case says otherwise.
    const Rect opener{260, 90, 1400, 900}, small{0, 0, 200, 200};
    struct Case {
        const char* features;
        Rect opener;
        // In the order reported. Swapping the reports would make filled-in sizes look requested.
        std::vector<Rect> changes;
        WindowFeatures want;
    };
    // A lone report at the origin with the opener's own size means that nothing was given. The
    // same size at 30, 40 counts as all four values, so position and size have to be looked at
    // together.
    const Case cases[] = {
        {"(none, nothing reported)", opener, {}, {}},
        {"(none)", opener, {{0, 0, 1400, 900}}, {}},
        {"(none), opener at the origin", small, {{0, 0, 200, 200}}, {}},
        {"width=400", opener, {{0, 0, 400, 0}, {0, 0, 400, 900}}, {400, {}, {}, {}}},
        {"height=250", small, {{0, 0, 0, 250}, {0, 0, 200, 250}}, {{}, 250, {}, {}}},
        {"left=10,top=20", opener, {{10, 20, 0, 0}, {10, 20, 1400, 900}}, {{}, {}, 10, 20}},
        {"all four", opener, {{30, 40, 500, 300}}, {500, 300, 30, 40}},
        {"all four, the opener's size elsewhere", opener, {{30, 40, 1400, 900}}, {1400, 900, 30, 40}},
        {"all four, height raised by the engine", small, {{300, 5, 120, 80}, {300, 5, 120, 100}}, {120, 80, 300, 5}},
        {"left=100,top=0: 0 reads as absent", opener, {{100, 0, 0, 0}, {100, 0, 1400, 900}}, {{}, {}, 100, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(featuresFromGeometry(c.changes, c.opener), c.want) << c.features;

    // Under GNOME Shell the work area of the primary monitor starts below its top bar (32 px): the engine
    // puts a frame with nothing given at that corner, and shrinks a size larger than the area.
    const Rect area{0, 32, 1920, 1048}, smallArea{1920, 32, 1280, 688};
    struct AreaCase {
        const char* features;
        Rect area;
        std::vector<Rect> changes;
        WindowFeatures want;
    };
    // The corner alone does not mean "nothing given": 500 x 300 at 0, 32 differs from the size the
    // engine would have filled in, so all four values are kept, the 0 for x among them.
    const AreaCase areaCases[] = {
        {"(none), below a top bar", area, {{0, 32, 1400, 900}}, {}},
        {"(none), on a smaller monitor", smallArea, {{1920, 32, 1280, 688}}, {}},
        {"all four at that corner, another size", area, {{0, 32, 500, 300}}, {500, 300, 0, 32}},
        {"width=400, below a top bar", area, {{0, 0, 400, 0}, {0, 32, 400, 900}}, {400, {}, {}, {}}},
    };
    for (const auto& c : areaCases)
        EXPECT_EQ(featuresFromGeometry(c.changes, opener, c.area), c.want) << c.features;
}

// Each expected result is either the route for that address or nothing, so the requester can take
// a route away but never gain a different one.
TEST(NewWindowRoute, LimitedByWhoAsks) {
    const NewWindowRoute none{}, play{NewWindowAction::Panel, kPlayBarTitle};
    const NewWindowRoute stage{NewWindowAction::Stage, kStageTitle}, grid{NewWindowAction::Panel, kGridTitle};
    // The system browser needs a user action and input in the server's own document. Loading in
    // the main view from a page with foreign frames needs the same.
    const NewWindowRoute browser{NewWindowAction::OpenExternally, ""}, inMain{NewWindowAction::LoadInMain, ""};
    // fromMain, serverPage, allFramesOfServer, userGesture, inputInServerDocument
    const WindowRequester server{false, true, true, false, false}, clicked{false, true, true, true, true};
    // A server page holding a frame of another site (or an opaque or sandboxed one): the operator clicked in
    // the page itself, in the frame, or nobody did.
    const WindowRequester mixed{false, true, false, true, true}, mixedFrameClicked{false, true, false, true, false};
    // No gesture and no input in the page. A grid panel is refused to it, although the same page
    // gets one when the operator clicks in the page itself.
    const WindowRequester mixedByScript{false, true, false, false, false};
    // The gesture and input flags are set on purpose: because the page is not the server's, they
    // must not help.
    const WindowRequester foreign{false, false, false, true, true};  // a page of another origin in a panel
    const WindowRequester mainServer{true, true, true, true, true}, mainMixed{true, true, false, false, false};
    // Differs from the next one in the last flag alone, which decides between loading the address
    // in the main view and doing nothing.
    const WindowRequester mainMixedClicked{true, true, false, true, true};
    const WindowRequester mainFrameClicked{true, true, false, true, false};
    struct Case { std::optional<std::string> url; WindowRequester who; NewWindowRoute want; };
    // Blank windows and the stage are the strictest: one foreign frame in the page is enough to
    // refuse them, even after a click in the page itself. The grid panel is allowed after such a
    // click.
    const Case cases[] = {
        {std::nullopt, server, play},
        {std::nullopt, mixed, none},
        {std::nullopt, foreign, none},
        {"https://cue.example/cue/stage.html", server, stage},
        {"https://cue.example/cue/stage.html", mixed, none},
        {"https://cue.example/cue/stage.html", foreign, none},
        {"https://cue.example/cue/grid.html", mixed, grid},
        {"https://cue.example/cue/grid.html", mixedFrameClicked, none},   // the frame would get a bridged panel
        {"https://cue.example/cue/grid.html", mixedByScript, none},
        {"https://cue.example/cue/grid.html", server, grid},
        {"https://cue.example/cue/grid.html", foreign, none},
        {"https://cue.example/cue/next.html", mainMixedClicked, inMain},
        {"https://cue.example/cue/next.html", mainMixed, none},           // a sandboxed frame's window.open
        {"https://cue.example/cue/next.html", mainFrameClicked, none},
        {"https://cue.example/cue/next.html", mainServer, inMain},
        {"https://cue.example/cue/stage.html", mixed, none},
        {"https://other.example/", clicked, browser},
        {"https://other.example/", mixed, browser},
        {"https://other.example/", mixedFrameClicked, none},              // a click in the frame is the frame's
        {"https://other.example/", server, none},     // no user action: nothing launched
        {"https://other.example/", foreign, none},
        {"https://other.example/", mainServer, browser},
    };
    auto host = parseHostSetting("cue.example");
    for (const auto& c : cases) {
        // Takes the address and the requester together, so these rows cover the routing by path as
        // well as the limits.
        auto got = routeNewWindowFor(c.url, c.who, host);
        EXPECT_EQ(got, c.want) << c.url.value_or("<blank>") << " server " << c.who.serverPage << " all "
                               << c.who.allFramesOfServer << " gesture " << c.who.userGesture << " input "
                               << c.who.inputInServerDocument;
    }
}

// The keyboard goes to a new window if that window keeps it or if the program already has it. The
// second result is set just when the window does not keep the focus but the program has it, so
// that it can be handed back.
TEST(Placement, FocusOfAWindowBeingShown) {
    struct Case {
        const char* what;
        bool keepsFocus, programHasFocus;
        FocusOnShow want;
    };
    // With another program in front, the two kinds of window differ: a panel still takes the
    // keyboard, and a stage window leaves it where it is.
    const Case cases[] = {
        {"a panel takes the keyboard", true, true, {true, false}},
        {"a panel while another program is in front", true, false, {true, false}},
        {"a stage window hands it back to the operator's window", false, true, {true, true}},
        {"a stage window while another program has it: not taken", false, false, {false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(focusOnShow(c.keepsFocus, c.programHasFocus), c.want) << c.what;
}

// The window is centred on the primary, or on the first monitor if no primary is known. A window
// too large for the screen would get a negative offset, (1280 - 1400) / 2 = -60, and is held at
// the corner so that its title bar stays reachable.
TEST(Placement, MainWindowCentredOnTheMainScreen) {
    // The primary is not the first monitor, nor the one in the middle of the desktop (where the pointer of
    // a fresh desktop stands, and which a desktop's own centring would pick).
    const Rect a{0, 0, 1280, 720}, b{1280, 0, 1920, 1080}, c{3200, 0, 1024, 768};
    struct Case {
        const char* what;
        MonitorLayout layout;
        int width, height;
        std::optional<Rect> want;
    };
    const Case cases[] = {
        {"on the primary", {{a, b, c}, 1}, 1400, 900, Rect{1280 + 260, 90, 0, 0}},
        {"no primary: the first", {{a, b, c}, std::nullopt}, 1000, 600, Rect{140, 60, 0, 0}},
        {"larger than the screen: at its corner", {{a, b}, 0}, 1400, 900, Rect{0, 0, 0, 0}},
        {"no monitor", {{}, std::nullopt}, 1400, 900, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mainWindowPlacement(c.layout, c.width, c.height), c.want) << c.what;
}

// The choice goes in a fixed order: the main window's monitor, then the primary, then the first
// one not covered. With all of them covered it goes back to the main window's monitor, so that a
// window still has somewhere to open.
TEST(Placement, NothingOpensOnAMonitorAStageWindowCovers) {
    const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 720}, c{3200, 0, 1024, 768};
    const MonitorLayout layout{{a, b, c}, 0};
    struct Case {
        const char* what;
        std::optional<int> home;
        // Indexes of the monitors that stage windows fill. Home 0 with 0 and 1 covered skips both
        // the home and the primary, and gives 2.
        std::vector<int> covered;
        std::optional<int> want;
    };
    const Case cases[] = {
        {"the main window's monitor", 1, {}, 1},
        {"its monitor covered: the primary", 1, {1}, 0},
        {"primary covered, main window elsewhere", 2, {0}, 2},
        {"primary and home covered: the first free", 0, {0, 1}, 2},
        {"no main window: the primary", std::nullopt, {}, 0},
        {"all covered: home", 1, {0, 1, 2}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(placementMonitor(layout, c.home, c.covered), c.want) << c.what;

    // A panel is centred on that monitor.
    auto panel = panelSpec({}, kGridTitle, layout, 0, {0});
    // Ends the test when there is no position, because the next line reads the value without
    // checking.
    ASSERT_TRUE(panel.position);
    EXPECT_EQ(*panel.position, (Rect{1920 + (1280 - 980) / 2, (720 - 720) / 2, 0, 0}));
}

// A requested place is kept if the whole bar fits there, and otherwise moved by the least that
// makes it fit. For a 500 x 80 bar on the 1920 x 1080 monitor the largest x is 1420 and the
// largest y is 1000.
TEST(Placement, PlayBarsStayWholeOnAnUncoveredMonitor) {
    const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 720};
    const MonitorLayout layout{{a, b}, 0};
    struct Case {
        const char* what;
        WindowFeatures features;
        std::vector<int> covered;
        Rect want;
    };
    // Each axis is limited by itself: 2000, 100 with the second monitor covered becomes 1420, 100.
    // In the last row the bar would reach from 1800 to 2300 and hang over onto the covered
    // monitor, so it too moves to 1420.
    const Case cases[] = {
        {"where asked", {500, 80, 100, 200}, {}, {100, 200, 0, 0}},
        {"off every monitor: pulled back onto the placement monitor", {500, 80, 3000, 3000}, {}, {1920 - 500, 1080 - 80, 0, 0}},
        {"onto a covered monitor: kept on the free one", {500, 80, 2000, 100}, {1}, {1920 - 500, 100, 0, 0}},
        {"past the right edge of the primary", {500, 80, 1800, 10}, {1}, {1920 - 500, 10, 0, 0}},
    };
    for (const auto& c : cases) {
        // Home is monitor 0 in every row, and it is never covered, so it is the monitor a bar is
        // pulled back to.
        auto spec = panelSpec(c.features, kPlayBarTitle, layout, 0, c.covered);
        ASSERT_TRUE(spec.position) << c.what;
        EXPECT_EQ(*spec.position, c.want) << c.what;
    }
}
