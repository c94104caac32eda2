#include <gtest/gtest.h>

#include "web/page_dialogs.h"

using namespace orvell;

namespace {
using Buttons = std::vector<std::string>;
}

TEST(ScriptDialogs, Layout) {
    struct Case { ScriptDialogKind kind; std::optional<std::string> defaultText; Buttons buttons; std::optional<std::string> field; };
    const Case cases[] = {
        {ScriptDialogKind::Alert, std::nullopt, {"확인"}, std::nullopt},
        {ScriptDialogKind::Confirm, std::nullopt, {"확인", "취소"}, std::nullopt},
        {ScriptDialogKind::Prompt, std::string("큐 1"), {"확인", "취소"}, std::string("큐 1")},
        // No default text: the field is there, empty.
        {ScriptDialogKind::Prompt, std::nullopt, {"확인", "취소"}, std::string("")},
    };
    for (const auto& c : cases) {
        auto layout = scriptDialogLayout(c.kind, c.defaultText);
        EXPECT_EQ(layout.buttons, c.buttons) << static_cast<int>(c.kind);
        EXPECT_EQ(layout.field, c.field) << static_cast<int>(c.kind);
    }
}

TEST(ScriptDialogs, Answers) {
    // button: 0 the first ("확인"), 1 the second ("취소"), -1 dismissed (Escape, closed by the window manager).
    struct Case { ScriptDialogKind kind; int button; std::string field; bool confirmed; std::optional<std::string> text; };
    const Case cases[] = {
        {ScriptDialogKind::Alert, 0, "", false, std::nullopt},
        {ScriptDialogKind::Alert, -1, "", false, std::nullopt},
        {ScriptDialogKind::Confirm, 0, "", true, std::nullopt},
        {ScriptDialogKind::Confirm, 1, "", false, std::nullopt},
        {ScriptDialogKind::Confirm, -1, "", false, std::nullopt},
        {ScriptDialogKind::Prompt, 0, "GO 12", true, std::string("GO 12")},
        {ScriptDialogKind::Prompt, 0, "", true, std::string("")},        // emptied field: "", not null
        {ScriptDialogKind::Prompt, 1, "typed anyway", false, std::nullopt},
        {ScriptDialogKind::Prompt, -1, "typed anyway", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = scriptDialogAnswer(c.kind, c.button, c.field);
        EXPECT_EQ(a.confirmed, c.confirmed) << static_cast<int>(c.kind) << " button " << c.button;
        EXPECT_EQ(a.text, c.text) << static_cast<int>(c.kind) << " button " << c.button;
    }
}

TEST(OpenDialog, OptionsFollowTheInput) {
    for (bool multiple : {false, true}) {
        for (bool folders : {false, true}) {
            auto o = openDialogOptions(multiple, folders);
            EXPECT_EQ(o.multiple, multiple);
            EXPECT_EQ(o.folders, folders);
        }
    }
}

TEST(OpenDialog, Answers) {
    const std::vector<std::string> two = {"/show/a.wav", "/show/b.wav"};
    EXPECT_EQ(openDialogAnswer(true, two), two);
    EXPECT_EQ(openDialogAnswer(false, two), std::nullopt);
    // Confirmed with nothing chosen is no answer either, not an empty list.
    EXPECT_EQ(openDialogAnswer(true, {}), std::nullopt);
}

TEST(Capture, OwnServerIsGrantedOthersAreAsked) {
    struct Case { const char* setting; const char* uri; CaptureDecision want; };
    const Case cases[] = {
        {"cue.example", "https://cue.example/cue/", CaptureDecision::Grant},
        {"cue.example", "https://cue.example:8443/cue/", CaptureDecision::Grant},  // no port set: host only
        {"cue.example", "http://cue.example/cue/", CaptureDecision::Grant},        // the host decides, as for the page
        {"cue.example", "https://other.example/", CaptureDecision::Ask},
        {"cue.example", "https://cue.example.other/", CaptureDecision::Ask},
        {"cue.example", "https://CUE.example/", CaptureDecision::Ask},             // exact comparison
        {"cue.example", "about:blank", CaptureDecision::Ask},
        {"cue.example", "data:text/html,<video>", CaptureDecision::Ask},
        {"cue.example", "", CaptureDecision::Ask},
        {"cue.example", "file:///cue.example/x.html", CaptureDecision::Ask},
        {"localhost:8443", "https://localhost:8443/cue/", CaptureDecision::Grant},
        {"localhost:8443", "https://localhost/cue/", CaptureDecision::Ask},        // port set: it must match
        {"localhost:8443", "https://localhost:9443/cue/", CaptureDecision::Ask},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideCapture(c.uri, parseHostSetting(c.setting)), c.want) << c.setting << " " << c.uri;
}

TEST(Capture, QuestionNamesTheOrigin) {
    EXPECT_EQ(captureOrigin("https://other.example/a/b?c=1"), "https://other.example");
    EXPECT_EQ(captureOrigin("https://other.example:8443/a"), "https://other.example:8443");
    EXPECT_EQ(captureOrigin("https://[::1]:8443/a"), "https://[::1]:8443");
    EXPECT_EQ(captureOrigin("about:blank"), "about:blank");
}
