#pragma once
// Saving what the main web view turns into a download: where the save dialog starts, what the engine is
// told, what the operator reads when it fails. Pure decisions; the GTK layer shows the dialog.
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

struct SaveDialogPlan {
    std::string name;                       // the name field
    std::optional<std::string> folder;      // starting folder; unset when the system names none
};
// `suggested` comes from the server (Content-Disposition, the URL): it names a file, never a place, so
// folder separators are taken out.
SaveDialogPlan saveDialogPlan(std::string_view suggested, const std::optional<std::string>& downloadsFolder);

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
