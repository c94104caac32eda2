#include "web/page_dialogs.h"

namespace orvell {

ScriptDialogLayout scriptDialogLayout(ScriptDialogKind kind, const std::optional<std::string>& defaultText) {
    switch (kind) {
        case ScriptDialogKind::Alert: return {{kConfirmTitle}, std::nullopt};
        case ScriptDialogKind::Confirm: return {{kConfirmTitle, kCancelTitle}, std::nullopt};
        case ScriptDialogKind::Prompt: return {{kConfirmTitle, kCancelTitle}, defaultText.value_or("")};
    }
    return {{kConfirmTitle}, std::nullopt};
}

ScriptDialogAnswer scriptDialogAnswer(ScriptDialogKind kind, int button, const std::string& fieldText) {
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
    if (!confirmed || chosen.empty()) return std::nullopt;
    return chosen;
}

CaptureDecision decideCapture(std::string_view uri, const HostSetting& server) {
    auto url = parseUrl(uri);
    // Pages without a host of their own (about:blank, data:) are not the server's.
    if (!url || !url->hasAuthority || (url->scheme != "https" && url->scheme != "http")) return CaptureDecision::Ask;
    return isOwnServer(*url, server) ? CaptureDecision::Grant : CaptureDecision::Ask;
}

std::string captureOrigin(std::string_view uri) {
    auto url = parseUrl(uri);
    if (!url || !url->hasAuthority || url->host.empty()) return std::string(uri.substr(0, uri.find('?')));
    // Built by appending: GCC 12 at -O3 reports a false overlap for "x" + a temporary string.
    std::string origin = url->scheme;
    origin += "://";
    bool literal = url->host.find(':') != std::string::npos;  // an IPv6 address goes in brackets
    if (literal) origin += '[';
    origin += url->host;
    if (literal) origin += ']';
    if (url->port) {
        origin += ':';
        origin += std::to_string(*url->port);
    }
    return origin;
}

}  // namespace orvell
