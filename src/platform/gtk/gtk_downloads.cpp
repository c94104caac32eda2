/*
 * Saves downloads started by the main web view and cancels those of any other. A download passes
 * through WebKit's signals in order: onStarted connects the rest, onDecideDestination opens a save
 * dialog and returns at once, and the dialog's answer, after a further question if the file
 * exists, reaches save, which starts the transfer into a partial file or cancels it. onFinished
 * then renames the partial file to the chosen name. The steps share their state as data keys on
 * the download itself, so several downloads can run side by side.
 */
#include "platform/gtk/gtk_downloads.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/gtk/gtk_dialogs.h"
#include "web/downloads.h"

namespace orvell {

namespace {
constexpr const char* kSaveTitle = "저장";
// Set on a download of ours: where it goes once complete, and whether it failed.
constexpr const char* kFinalKey = "orvell-destination";
constexpr const char* kFailedKey = "orvell-failed";
// Unowned pointer back to the GtkDownloads: the dialog callbacks carry only the download as their
// data and find the hooks and the partial counter through it.
constexpr const char* kOwnerKey = "orvell-downloads";
constexpr const char* kReplaceQuestion = "같은 이름의 파일이 이미 있어요. 바꿀까요?";
constexpr const char* kReplaceButton = "바꾸기";
constexpr const char* kKeepButton = "취소";

// Starts writing `download` to a partial file beside `destination`, or cancels it without one.
void save(WebKitDownload* download, const std::optional<std::string>& destination) {
    auto* self = static_cast<GtkDownloads*>(g_object_get_data(G_OBJECT(download), kOwnerKey));
    std::string partial;
    if (destination && self) {
        try {
            partial = partialPath(*destination, self->nextPartial());
        } catch (...) {
        }
    }
    // Empty when the user declined, or when making the partial name threw; both end in a cancel,
    // so a download held for an answer is not left waiting.
    if (!partial.empty()) {
        // A file already at the destination is replaced once the download is complete; until then it
        // stays, and it stays when the download fails.
        g_object_set_data_full(G_OBJECT(download), kFinalKey, g_strdup(destination->c_str()), g_free);
        // Applies to the partial name, the only one WebKit writes to: a leftover file of that name
        // does not make the download fail.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, partial.c_str());
    } else {
        webkit_download_cancel(download);
    }
}
}  // namespace

GtkDownloads::GtkDownloads(WebKitWebContext* context, Hooks hooks) : context_(context), hooks_(std::move(hooks)) {
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkDownloads::onStarted), this);
}

GtkDownloads::~GtkDownloads() { g_signal_handlers_disconnect_by_data(context_, this); }

void GtkDownloads::onStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
    auto* self = static_cast<GtkDownloads*>(data);
    WebKitWebView* main = self->hooks_.mainView ? self->hooks_.mainView() : nullptr;
    // Cancelled before any handler is connected, so the failed hook hears nothing of it. A
    // download without a web view ends here too.
    if (!main || webkit_download_get_web_view(download) != main) {
        webkit_download_cancel(download);
        return;
    }
    // The download holds these until it has finished; `self` lives as long as the program.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkDownloads::onDecideDestination), self);
    g_signal_connect(download, "failed", G_CALLBACK(&GtkDownloads::onFailed), self);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkDownloads::onFinished), self);
}

gboolean GtkDownloads::onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
    auto* self = static_cast<GtkDownloads*>(data);
    std::optional<std::string> folder;
    // GLib returns null when no download folder is configured; the plan then gets no folder from
    // here.
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folder = d;
    SaveDialogPlan plan;
    try {
        plan = saveDialogPlan(suggested ? suggested : "", folder);
    } catch (...) {
        webkit_download_cancel(download);
        return TRUE;
    }
    GtkWindow* parent = self->hooks_.mainWindow ? self->hooks_.mainWindow() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(kSaveTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (plan.folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), plan.folder->c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), plan.name.c_str());
    // Keeps the download alive while the dialog is open; the closure's destroy notify below gives
    // this reference back when the chooser goes.
    g_object_ref(download);
    g_object_set_data(G_OBJECT(download), kOwnerKey, self);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer d) noexcept {
            auto* download = static_cast<WebKitDownload*>(d);
            auto* self = static_cast<GtkDownloads*>(g_object_get_data(G_OBJECT(download), kOwnerKey));
            std::optional<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                    chosen = path;
                    g_free(path);
                }
            }
            std::optional<std::string> destination;
            try {
                destination = downloadDestination(response == GTK_RESPONSE_ACCEPT, chosen);
            } catch (...) {
            }
            // The chosen path has been copied out by now. A native dialog is no widget, so
            // destroying it only closes it and the reference from its creation is dropped
            // separately.
            gtk_native_dialog_destroy(native);
            g_object_unref(native);
            if (destination && g_file_test(destination->c_str(), G_FILE_TEST_EXISTS)) {
                // Never replaced silently (yesterday's edited report may be there): asked, and Escape keeps it.
                gchar* base = g_path_get_basename(destination->c_str());
                std::string name = base ? base : "";
                g_free(base);
                // A second reference for the question, which returns at once and is answered after
                // the chooser and its reference are gone. The answer releases it, or the catch
                // below if the question could not be asked.
                g_object_ref(download);
                try {
                    dialogs::show(self && self->hooks_.mainWindow ? self->hooks_.mainWindow() : nullptr,
                                  {"replace", kReplaceQuestion, name, {kReplaceButton, kKeepButton},
                                   GTK_MESSAGE_QUESTION},
                                  [download, destination](int button) {
                                      // Button 0 is the replace button. Keeping (1) and closing
                                      // the question (-1) both pass no destination, which cancels
                                      // the download.
                                      save(download, button == 0 ? destination : std::nullopt);
                                      g_object_unref(download);
                                  });
                } catch (...) {
                    save(download, std::nullopt);
                    g_object_unref(download);
                }
                return;
            }
            save(download, destination);
            return;
            gtk_native_dialog_destroy(native);
            g_object_unref(native);
        }),
        download, +[](gpointer d, GClosure*) noexcept { g_object_unref(d); }, G_CONNECT_DEFAULT);
    // The native chooser does not go through dialogs::show, so it is recorded here, with the
    // suggested name as its entry text.
    dialogs::record({"save", kSaveTitle, plan.folder.value_or(""), {}, GTK_MESSAGE_INFO}, plan.name);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // TRUE marks the signal as handled although no destination is set yet; WebKit holds the
    // download until save sets one or cancels.
    return TRUE;
}

void GtkDownloads::onFailed(WebKitDownload* download, GError* error, gpointer data) noexcept {
    auto* self = static_cast<GtkDownloads*>(data);
    // Set before the hook is looked at, since onFinished, which WebKit emits after a failure too,
    // relies on it. Cancelling a download also arrives here as a failure.
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    if (!self->hooks_.failed) return;
    try {
        self->hooks_.failed(error && error->message ? error->message : "");
    } catch (...) {
    }
}

void GtkDownloads::onFinished(WebKitDownload* download, gpointer data) noexcept {
    auto* self = static_cast<GtkDownloads*>(data);
    g_signal_handlers_disconnect_by_data(download, data);
    // The engine removes what it wrote of a failed download; a complete one takes its place now.
    const char* final = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kFinalKey));
    const char* written = webkit_download_get_destination(download);
    // Without a final name save never accepted a destination, so there is nothing to move.
    if (g_object_get_data(G_OBJECT(download), kFailedKey) || !final || !written) return;
    // The partial file lies beside its destination, so this is a rename within one folder that
    // replaces an existing file in a single step.
    if (g_rename(written, final) != 0) {
        // Kept before the unlink, which may overwrite errno and so change the reported reason.
        int error = errno;
        g_unlink(written);
        if (self->hooks_.failed) {
            try {
                self->hooks_.failed(std::strerror(error));
            } catch (...) {
            }
        }
    }
}

}  // namespace orvell
