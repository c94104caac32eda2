#include "platform/gtk/gtk_downloads.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_dialogs.h"
#include "web/downloads.h"

namespace orvell {

namespace {
constexpr const char* kSaveTitle = "저장";
// Set on a download of ours: where it goes once complete, and whether it failed.
constexpr const char* kFinalKey = "orvell-destination";
constexpr const char* kFailedKey = "orvell-failed";
constexpr const char* kOwnerKey = "orvell-downloads";
constexpr const char* kQuietKey = "orvell-quiet";
constexpr const char* kSaveButton = "저장";
constexpr const char* kCancelButton = "취소";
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
    if (!main || webkit_download_get_web_view(download) != main) {
        webkit_download_cancel(download);
        return;
    }
    DownloadStart start = DownloadStart::Refuse;
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (self->hooks_.start) start = self->hooks_.start(uri ? uri : "");
    } catch (...) {
    }
    if (start == DownloadStart::Refuse) {
        static bool said = false;
        if (!said) {
            said = true;
            std::fprintf(stderr, "Orvell: a download was refused: no action of the operator's in the show page "
                                 "started it, and a frame of another site inside the page may have\n");
            std::fflush(stderr);
        }
        webkit_download_cancel(download);
        return;
    }
    if (start == DownloadStart::AskQuietly) g_object_set_data(G_OBJECT(download), kQuietKey, GINT_TO_POINTER(1));
    // The download holds these until it has finished; `self` lives as long as the program.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkDownloads::onDecideDestination), self);
    g_signal_connect(download, "failed", G_CALLBACK(&GtkDownloads::onFailed), self);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkDownloads::onFinished), self);
}

namespace {
// The operator answered the save dialog of `download` (which the dialog's handler holds a reference to).
void answered(WebKitDownload* download, GtkFileChooser* chooser, gint response) {
    auto* self = static_cast<GtkDownloads*>(g_object_get_data(G_OBJECT(download), kOwnerKey));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
            chosen = path;
            g_free(path);
        }
    }
    std::optional<std::string> destination;
    try {
        destination = downloadDestination(response == GTK_RESPONSE_ACCEPT, chosen);
    } catch (...) {
    }
    if (destination && g_file_test(destination->c_str(), G_FILE_TEST_EXISTS)) {
        // Never replaced silently (yesterday's edited report may be there): asked, and Escape keeps it.
        gchar* base = g_path_get_basename(destination->c_str());
        std::string name = base ? base : "";
        g_free(base);
        // Held by the answer for as long as the question is up; a question dropped unanswered lets it go.
        auto held = GObjectPtr<WebKitDownload>::ref(download);
        try {
            dialogs::show(self && self->hooks().mainWindow ? self->hooks().mainWindow() : nullptr,
                          {"replace", kReplaceQuestion, name, {kReplaceButton, kKeepButton}, GTK_MESSAGE_QUESTION},
                          [held, destination](int button) {
                              save(held.get(), button == 0 ? destination : std::nullopt);
                          });
        } catch (...) {
            save(download, std::nullopt);
        }
        return;
    }
    save(download, destination);
}

void releaseDownload(gpointer d, GClosure*) noexcept { g_object_unref(d); }
}  // namespace

gboolean GtkDownloads::onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
    auto* self = static_cast<GtkDownloads*>(data);
    const bool quiet = g_object_get_data(G_OBJECT(download), kQuietKey) != nullptr;
    std::optional<std::string> folder;
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folder = d;
    SaveDialogPlan plan;
    try {
        plan = saveDialogPlan(suggested ? suggested : "", folder, g_get_home_dir() ? g_get_home_dir() : "");
    } catch (...) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The standard place when the desktop names none; made as a desktop's first login would make it.
    if (plan.folder && !folder) g_mkdir_with_parents(plan.folder->c_str(), 0755);
    GtkWindow* parent = self->hooks_.mainWindow ? self->hooks_.mainWindow() : nullptr;
    g_object_ref(download);
    g_object_set_data(G_OBJECT(download), kOwnerKey, self);
    GtkFileChooser* chooser = nullptr;
    if (quiet) {
        // Nobody asked for it: above the show, but the keyboard stays with the show and no key saves.
        GtkWidget* dialog = gtk_file_chooser_dialog_new(kSaveTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, kCancelButton,
                                                        GTK_RESPONSE_CANCEL, kSaveButton, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_accept_focus(GTK_WINDOW(dialog), FALSE);
        chooser = GTK_FILE_CHOOSER(dialog);
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer dl) noexcept {
                                  // Held until the answer is taken: destroying the dialog drops this handler.
                                  auto download = GObjectPtr<WebKitDownload>::ref(WEBKIT_DOWNLOAD(dl));
                                  answered(download.get(), GTK_FILE_CHOOSER(d), response);
                                  gtk_widget_destroy(GTK_WIDGET(d));
                              }),
                              download, releaseDownload, G_CONNECT_DEFAULT);
    } else {
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(kSaveTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        chooser = GTK_FILE_CHOOSER(native);
        g_signal_connect_data(native, "response",
                              G_CALLBACK(+[](GtkNativeDialog* n, gint response, gpointer dl) noexcept {
                                  auto download = GObjectPtr<WebKitDownload>::ref(WEBKIT_DOWNLOAD(dl));
                                  answered(download.get(), GTK_FILE_CHOOSER(n), response);
                                  gtk_native_dialog_destroy(n);
                                  g_object_unref(n);
                              }),
                              download, releaseDownload, G_CONNECT_DEFAULT);
    }
    if (plan.folder) gtk_file_chooser_set_current_folder(chooser, plan.folder->c_str());
    gtk_file_chooser_set_current_name(chooser, plan.name.c_str());
    dialogs::Spec spec{"save", kSaveTitle, plan.folder.value_or(""), {}, GTK_MESSAGE_INFO};
    spec.unbidden = quiet;
    dialogs::record(spec, plan.name);
    if (quiet) {
        gtk_widget_show(GTK_WIDGET(chooser));
    } else {
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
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
