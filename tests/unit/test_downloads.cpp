/*
 * Checks the rules a download passes: whether it may start and ask, what the save dialog opens
 * with, which path its answer yields, and where the bytes sit until complete. The first four tests
 * call free functions with plain values. The last two drive an AppDelegate on a fake shell:
 * decidePolicyForNavigationAction notes how a URL's navigation began, and downloadWillBegin for
 * that URL combines the note with the page state the fake web host shows at that moment. The order
 * of those calls and the fields of shell.webHost therefore both decide the result.
 */
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "fakes.h"
#include "web/downloads.h"

using namespace orvell;
using namespace orvell::testing;

TEST(Downloads, SaveDialogPlan) {
    struct Case {
        const char* suggested;
        std::optional<std::string> folder;
        // Each slash in the suggestion becomes an underscore, so "../../.bashrc" turns into
        // ".._.._.bashrc" and cannot leave the folder. A bare ".." has no slash to replace and
        // yields an empty name, as an empty suggestion does.
        const char* name;
        std::optional<std::string> start;
        // Last and with a default, so that a row gives a home only where it matters. "/root/" must
        // yield "/root/Downloads" without a doubled slash, and an empty home yields no folder at
        // all.
        const char* home = "/home/op";
    };
    const Case cases[] = {
        {"report.pdf", std::string("/home/op/Downloads"), "report.pdf", std::string("/home/op/Downloads")},
        {"큐시트 2막.xlsx", std::string("/home/op/다운로드"), "큐시트 2막.xlsx", std::string("/home/op/다운로드")},
        // No downloads folder set: where the desktop's standard would put it, never the working directory.
        {"report.pdf", std::nullopt, "report.pdf", std::string("/home/op/Downloads")},
        {"report.pdf", std::string(""), "report.pdf", std::string("/home/op/Downloads")},
        {"report.pdf", std::nullopt, "report.pdf", std::string("/root/Downloads"), "/root/"},
        {"report.pdf", std::nullopt, "report.pdf", std::nullopt, ""},      // no home either: the system decides
        // The server names a file, never a place.
        {"../../.bashrc", std::string("/dl"), ".._.._.bashrc", std::string("/dl")},
        {"/etc/passwd", std::string("/dl"), "_etc_passwd", std::string("/dl")},
        {"..", std::string("/dl"), "", std::string("/dl")},
        {"", std::string("/dl"), "", std::string("/dl")},
    };
    for (const auto& c : cases) {
        auto plan = saveDialogPlan(c.suggested, c.folder, c.home);
        EXPECT_EQ(plan.name, c.name) << c.suggested;
        EXPECT_EQ(plan.folder, c.start) << c.suggested;
    }
}

TEST(Downloads, OnlyTheOperatorsOwnDownloadTakesTheKeyboard) {
    // Going by the rows, the flags of source mean in order: the page is the server's, no foreign
    // frame is in it, the operator clicked. On a server page a click outweighs a foreign frame;
    // without a click that frame turns AskQuietly into Refuse.
    struct Case { DownloadSource source; DownloadStart want; const char* what; };
    const Case cases[] = {
        {{true, true, true}, DownloadStart::Ask, "a link the operator clicked in the show page"},
        {{true, false, true}, DownloadStart::Ask, "the same beside a frame of another site"},
        {{true, true, false}, DownloadStart::AskQuietly, "the show page's own script"},
        {{true, false, false}, DownloadStart::Refuse, "a script, perhaps a foreign, data: or sandboxed frame's"},
        {{false, false, true}, DownloadStart::Refuse, "a page of another origin"},
        {{false, false, false}, DownloadStart::Refuse, "nobody"},
    };
    for (const auto& c : cases) EXPECT_EQ(decideDownload(c.source), c.want) << c.what;
}

TEST(Downloads, Destination) {
    EXPECT_EQ(downloadDestination(true, std::string("/dl/report.pdf")), "/dl/report.pdf");
    // The first argument wins over the path: a dialog that was not accepted gives no destination
    // even when it still carries a file name.
    EXPECT_EQ(downloadDestination(false, std::string("/dl/report.pdf")), std::nullopt);
    EXPECT_EQ(downloadDestination(true, std::nullopt), std::nullopt);
    // An accepted dialog with an empty path counts as no choice, the same as nullopt.
    EXPECT_EQ(downloadDestination(true, std::string("")), std::nullopt);
}

TEST(Downloads, WrittenBesideTheDestinationUntilComplete) {
    EXPECT_EQ(partialPath("/home/op/Downloads/report.pdf", 3), "/home/op/Downloads/.report.pdf.3.part");
    // A file directly under the root keeps its single slash, and the bare name below gains none.
    EXPECT_EQ(partialPath("/report.pdf", 0), "/.report.pdf.0.part");
    EXPECT_EQ(partialPath("report.pdf", 12), ".report.pdf.12.part");
    // The number keeps two downloads to the same destination from writing into one partial file.
    EXPECT_NE(partialPath("/dl/a", 1), partialPath("/dl/a", 2));
}

TEST(Downloads, EveryFailureIsOneSheetOnTheMainWindow) {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    auto values = makeLaunchValues("cue.example", std::nullopt, "/j", "/z");
    auto app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
    app->downloadDidFail("Connection terminated unexpectedly");
    // An empty reason still raises its own sheet, with the prefix alone, so a failure without a
    // text is not lost.
    app->downloadDidFail("");
    ASSERT_EQ(shell.alerts.size(), 2u);
    EXPECT_EQ(shell.alerts[0].kind, "sheet");
    EXPECT_EQ(shell.alerts[0].message, "저장하지 못했어요: Connection terminated unexpectedly");
    EXPECT_EQ(shell.alerts[0].buttons, (std::vector<std::string>{"확인"}));
    EXPECT_EQ(shell.alerts[1].message, "저장하지 못했어요: ");
}

TEST(Downloads, BeginAsTheNavigationThatLedToThemWasStarted) {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    auto values = makeLaunchValues("cue.example", std::nullopt, "/j", "/z");
    auto app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
    app->applicationDidFinishLaunching();
    const std::string report = "https://cue.example/dl/report.pdf", script = "https://cue.example/dl/by-script.pdf";
    // The operator's click in the show page, then the page's own script.
    app->decidePolicyForNavigationAction(report, false, true);
    // The last argument tells the operator's click (true) from a script (false). This second
    // navigation must not overwrite what was noted for the report, which still gets Ask below.
    app->decidePolicyForNavigationAction(script, false, false);
    EXPECT_EQ(app->downloadWillBegin(report), DownloadStart::Ask);
    EXPECT_EQ(app->downloadWillBegin(script), DownloadStart::AskQuietly);
    // A URL with no navigation noted for it is treated like the page's own script, not like a
    // click.
    EXPECT_EQ(app->downloadWillBegin("https://cue.example/dl/never-asked"), DownloadStart::AskQuietly);
    // The operator's latest input went to a frame inside the page: that click is the frame's.
    shell.webHost.inputInServer = false;
    // The same URL is navigated again as a click, but with inputInServer false the click no longer
    // earns Ask.
    app->decidePolicyForNavigationAction(report, false, true);
    EXPECT_EQ(app->downloadWillBegin(report), DownloadStart::AskQuietly);
    shell.webHost.foreignOrigin = "null";
    // No navigation came in between: the foreign frame alone turns the previous AskQuietly into
    // Refuse, so the frames are looked at when the download begins.
    EXPECT_EQ(app->downloadWillBegin(report), DownloadStart::Refuse);
    EXPECT_EQ(app->downloadWillBegin(script), DownloadStart::Refuse);
    shell.webHost.serverPage = false;
    shell.webHost.foreignOrigin.clear();
    // With the foreign frame gone again, a main page that is not the server's is enough to refuse.
    EXPECT_EQ(app->downloadWillBegin(report), DownloadStart::Refuse);
}
