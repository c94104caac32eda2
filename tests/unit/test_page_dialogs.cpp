/*
 * Checks the decisions behind page dialogs by passing in the values a user's choice would produce.
 * Script dialogs are covered in two halves, the layout shown and the answer read back, joined by
 * the button's position in the layout's list. File choosing and capture permission follow the same
 * pattern, with a dismissed or refused dialog giving no result.
 */
#include <gtest/gtest.h>

#include "web/page_dialogs.h"

using namespace orvell;

namespace {
using Buttons = std::vector<std::string>;
}

TEST(ScriptDialogs, Layout) {
    // In field, nullopt means the dialog has no text field, while an empty string means a field
    // with nothing in it.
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
    // Text comes back only from a confirmed prompt, so "typed anyway" with button 1 is dropped. An
    // alert reports confirmed as false even for button 0.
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

// All four combinations are run because the mixed ones, such as multiple without folders, would
// expose swapped flags.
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
    // Without confirmation the paths are discarded, even though two were passed in.
    EXPECT_EQ(openDialogAnswer(false, two), std::nullopt);
    // Confirmed with nothing chosen is no answer either, not an empty list.
    EXPECT_EQ(openDialogAnswer(true, {}), std::nullopt);
}

TEST(Capture, OnlyViewsOfNothingButTheServerAreGranted) {
    EXPECT_EQ(decideCapture(true), CaptureDecision::Grant);
    // A false argument leads to a question, not to an outright refusal.
    EXPECT_EQ(decideCapture(false), CaptureDecision::Ask);
}

TEST(Capture, TheQuestionRefusesByDefault) {
    // The first button is the default one: Return answers it, Escape answers -1.
    ASSERT_EQ(captureButtons().size(), 2u);
    // The size check above stops the test early, so indexes 0 and 1 are in range here. Button
    // order and captureGranted must change together: swapping only the labels would make index 0
    // grant nothing under an allow label.
    EXPECT_EQ(captureButtons()[0], kCaptureDeny);
    EXPECT_FALSE(captureGranted(0));
    EXPECT_FALSE(captureGranted(-1));
    EXPECT_EQ(captureButtons()[1], kCaptureAllow);
    EXPECT_TRUE(captureGranted(1));
}
