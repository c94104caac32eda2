#pragma once
// Saving what the main web view turns into a download: where the save dialog starts, what the engine is
// told, what the operator reads when it fails. Pure decisions; the GTK layer shows the dialog.
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct SaveDialogPlan {
    std::string name;                       // the name field
    std::optional<std::string> folder;      // starting folder; unset with no downloads folder and no home
};
// `suggested` comes from the server (Content-Disposition, the URL): it names a file, never a place, so
// folder separators are taken out. The dialog starts in the user's downloads folder, or where that folder
// is when none is set ("Downloads" in the home folder), never in the program's working directory.
SaveDialogPlan saveDialogPlan(std::string_view suggested, const std::optional<std::string>& downloadsFolder,
                              std::string_view home);

// How a download of the main web view begins.
enum class DownloadStart {
    Refuse,      // cancelled without a dialog
    Ask,         // the save dialog, with the keyboard
    AskQuietly,  // the save dialog without the keyboard or a default button: the operator's keys stay with
                 // the show, and only a click saves
};
struct DownloadSource {
    bool serverPage = false;         // the main web view shows a page of the server
    bool allFramesOfServer = false;  // and holds nothing else
    // The navigation that became the download was the operator's action in the server page's own frame.
    bool operatorAction = false;
};
// A download nobody asked for never takes the keyboard (the operator's next Return is a GO), and one that a
// frame of another site, a data: or a sandboxed frame may have started is refused outright.
DownloadStart decideDownload(const DownloadSource& source);

// Where the download goes: the chosen path when the dialog was confirmed with one, else none (the download
// is cancelled).
std::optional<std::string> downloadDestination(bool confirmed, const std::optional<std::string>& chosen);

// A download is written beside its destination under this hidden name and takes the destination's place
// only once it is complete: a failed download leaves a file already at the destination as it was.
// `unique` tells apart downloads running at the same time.
std::string partialPath(std::string_view destination, unsigned long long unique);

inline constexpr const char* kDownloadFailedPrefix = "저장하지 못했어요: ";
std::string downloadFailedText(std::string_view description);

}  // namespace orvell
