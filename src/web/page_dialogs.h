#pragma once
// How the shell answers a page's alert, confirm and prompt, its file inputs and its capture requests.
// Pure decisions; the GTK layer shows the dialogs and hands the answers back to the engine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/url.h"

namespace orvell {

inline constexpr const char* kConfirmTitle = "확인";
inline constexpr const char* kCancelTitle = "취소";

enum class ScriptDialogKind { Alert, Confirm, Prompt };

// What a script dialog shows besides the page's message (which is its only text: no title, no details).
struct ScriptDialogLayout {
    std::vector<std::string> buttons;       // in reading order, the first one the default
    std::optional<std::string> field;       // a prompt's text field with its starting text
};
ScriptDialogLayout scriptDialogLayout(ScriptDialogKind kind, const std::optional<std::string>& defaultText);

// What goes back to the page. `button` is the index of the button that ended the dialog, -1 when it was
// dismissed otherwise (Escape, the window manager); `fieldText` is the prompt field's text at that moment.
struct ScriptDialogAnswer {
    bool confirmed = false;                 // confirm: true only for the first button
    std::optional<std::string> text;        // prompt: the field's text (possibly empty) or none
};
ScriptDialogAnswer scriptDialogAnswer(ScriptDialogKind kind, int button, const std::string& fieldText);

// The open dialog for a file input. Files can always be chosen.
struct OpenDialogOptions {
    bool multiple = false;
    bool folders = false;
};
OpenDialogOptions openDialogOptions(bool allowsMultipleSelection, bool allowsDirectories);
// Locations for the page: the chosen ones when the dialog was confirmed with at least one, else none.
std::optional<std::vector<std::string>> openDialogAnswer(bool confirmed, const std::vector<std::string>& chosen);

// Capture requests (camera, microphone). The engine does not say which frame asked: a view that holds
// nothing but pages of the server gets the devices; any other is asked about.
enum class CaptureDecision {
    Grant,  // pages of the program's own server get the devices without a question
    Ask,    // anyone else: the operator is asked on the main window
};
CaptureDecision decideCapture(bool allFramesOfServer);

// The texts of that question, which names the origin that may be asking ("https://host:port"). Refusing
// is its default answer (Return and Escape refuse): an operator pressing Return for GO must not hand a
// foreign page a live microphone. `captureButtons` are in reading order, the first the default.
inline constexpr const char* kCaptureQuestion = "이 페이지가 카메라나 마이크를 쓰려고 해요";
inline constexpr const char* kCaptureAllow = "허용";
inline constexpr const char* kCaptureDeny = "허용 안 함";
inline const std::vector<std::string>& captureButtons() {
    static const std::vector<std::string> buttons = {kCaptureDeny, kCaptureAllow};
    return buttons;
}
// Whether the button that ended the question (-1: dismissed) grants the devices.
inline bool captureGranted(int button) { return button == 1; }

}  // namespace orvell
