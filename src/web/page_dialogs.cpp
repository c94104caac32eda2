/*
 * Turns a page's request into what a dialog offers, and the way the dialog ended into the page's
 * answer, without keeping state. Layout and answer are tied by button order: index 0 confirms, so
 * the two must change together.
 */
#include "web/page_dialogs.h"

namespace orvell {

ScriptDialogLayout scriptDialogLayout(ScriptDialogKind kind, const std::optional<std::string>& defaultText) {
    switch (kind) {
        case ScriptDialogKind::Alert: return {{kConfirmTitle}, std::nullopt};
        case ScriptDialogKind::Confirm: return {{kConfirmTitle, kCancelTitle}, std::nullopt};
        // An absent default still gives the prompt a field, starting empty.
        case ScriptDialogKind::Prompt: return {{kConfirmTitle, kCancelTitle}, defaultText.value_or("")};
    }
    return {{kConfirmTitle}, std::nullopt};
}

ScriptDialogAnswer scriptDialogAnswer(ScriptDialogKind kind, int button, const std::string& fieldText) {
    // A dismissal arrives as -1 and so counts as a refusal, like the cancel button's 1.
    bool first = button == 0;
    switch (kind) {
        case ScriptDialogKind::Alert: return {false, std::nullopt};
        case ScriptDialogKind::Confirm: return {first, std::nullopt};
        case ScriptDialogKind::Prompt:
            // An emptied field confirmed is the empty text; anything but the first button is none, whatever
            // was typed.
            if (first) return {true, fieldText};
            return {false, std::nullopt};
    }
    return {};
}

OpenDialogOptions openDialogOptions(bool allowsMultipleSelection, bool allowsDirectories) {
    return {allowsMultipleSelection, allowsDirectories};
}

std::optional<std::vector<std::string>> openDialogAnswer(bool confirmed, const std::vector<std::string>& chosen) {
    // Confirming with nothing chosen gives the page the same answer as cancelling.
    if (!confirmed || chosen.empty()) return std::nullopt;
    return chosen;
}

CaptureDecision decideCapture(bool allFramesOfServer) {
    return allFramesOfServer ? CaptureDecision::Grant : CaptureDecision::Ask;
}

}  // namespace orvell
