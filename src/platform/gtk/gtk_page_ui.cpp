#include "platform/gtk/gtk_page_ui.h"

#include <algorithm>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_dialogs.h"
#include "web/page_dialogs.h"

namespace orvell {

namespace {
constexpr const char* kOpenTitle = "열기";

std::optional<ScriptDialogKind> kindOf(WebKitScriptDialog* dialog) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT: return ScriptDialogKind::Alert;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: return ScriptDialogKind::Confirm;
        case WEBKIT_SCRIPT_DIALOG_PROMPT: return ScriptDialogKind::Prompt;
        default: return std::nullopt;
    }
}

const char* recordKind(ScriptDialogKind kind) {
    switch (kind) {
        case ScriptDialogKind::Alert: return "alert";
        case ScriptDialogKind::Confirm: return "confirm";
        case ScriptDialogKind::Prompt: return "prompt";
    }
    return "alert";
}

void answerScriptDialog(WebKitScriptDialog* dialog, ScriptDialogKind kind, int button, const std::string& text) {
    ScriptDialogAnswer answer = scriptDialogAnswer(kind, button, text);
    if (kind == ScriptDialogKind::Confirm) webkit_script_dialog_confirm_set_confirmed(dialog, answer.confirmed);
    // A prompt left without a text answers null.
    if (kind == ScriptDialogKind::Prompt && answer.text)
        webkit_script_dialog_prompt_set_text(dialog, answer.text->c_str());
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}
}  // namespace

GtkPageUi::GtkPageUi(std::function<GtkWindow*()> mainWindow, std::function<WebHost*(WebKitWebView*)> hostOf)
    : mainWindow_(std::move(mainWindow)), hostOf_(std::move(hostOf)) {}

GtkPageUi::~GtkPageUi() {
    for (WebKitWebView* view : views_) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_weak_unref(G_OBJECT(view), &GtkPageUi::viewGone, this);
    }
}

void GtkPageUi::attach(WebKitWebView* view) {
    if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return;
    g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkPageUi::onScriptDialog), this);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(&GtkPageUi::onFileChooser), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&GtkPageUi::onPermission), this);
    g_object_weak_ref(G_OBJECT(view), &GtkPageUi::viewGone, this);
    views_.push_back(view);
}

void GtkPageUi::viewGone(gpointer data, GObject* view) noexcept {
    auto* self = static_cast<GtkPageUi*>(data);
    std::erase(self->views_, reinterpret_cast<WebKitWebView*>(view));
}

GtkWindow* GtkPageUi::parent() const { return mainWindow_ ? mainWindow_() : nullptr; }

std::string GtkPageUi::originToName(WebKitWebView* view) const {
    WebHost* host = hostOf_ ? hostOf_(view) : nullptr;
    // A view the program does not know of has nothing to vouch for it.
    if (!host) return "null";
    return host->originToName();
}

gboolean GtkPageUi::onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) noexcept {
    auto* self = static_cast<GtkPageUi*>(data);
    auto kind = kindOf(dialog);
    if (!kind) {
        // "Leave this page?" is not asked: the page is left, as when nobody answers for the engine.
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }
    bool held = false;
    try {
        const char* message = webkit_script_dialog_get_message(dialog);
        std::optional<std::string> defaultText;
        if (*kind == ScriptDialogKind::Prompt) {
            if (const char* d = webkit_script_dialog_prompt_get_default_text(dialog)) defaultText = d;
        }
        ScriptDialogLayout layout = scriptDialogLayout(*kind, defaultText);
        // A page of another origin is named, as browsers do, so that nobody takes its question for the show's.
        dialogs::Spec spec{recordKind(*kind), message ? message : "", self->originToName(view), layout.buttons,
                           GTK_MESSAGE_INFO};
        // The page waits until the dialog is answered; the program does not.
        webkit_script_dialog_ref(dialog);
        held = true;
        auto answer = [dialog, kind = *kind](int button, std::string text) {
            answerScriptDialog(dialog, kind, button, text);
        };
        if (layout.field)
            dialogs::showEntry(self->parent(), spec, *layout.field, answer);
        else
            dialogs::show(self->parent(), spec, [answer](int button) { answer(button, ""); });
        held = false;  // the dialog answers it now
    } catch (...) {
        // Not shown: the page gets the answer of a dismissed dialog rather than waiting for ever.
        if (held) {
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        }
    }
    return TRUE;
}

gboolean GtkPageUi::onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) noexcept {
    auto* self = static_cast<GtkPageUi*>(data);
    // WebKitGTK tells whether the input takes several files (and its accepted types), but not whether it asks
    // for folders (webkitdirectory): folders are never offered. GTK's chooser could not offer files and
    // folders in one dialog anyway.
    OpenDialogOptions options = openDialogOptions(webkit_file_chooser_request_get_select_multiple(request), false);
    std::string title = kOpenTitle;
    std::string origin;
    try {
        origin = self->originToName(view);
        if (!origin.empty()) title += " — " + origin;
    } catch (...) {
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), self->parent(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_object_ref(request);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer req) noexcept {
            auto* request = static_cast<WebKitFileChooserRequest*>(req);
            std::vector<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
                g_slist_free_full(files, g_free);
            }
            std::optional<std::vector<std::string>> answer;
            try {
                answer = openDialogAnswer(response == GTK_RESPONSE_ACCEPT, chosen);
            } catch (...) {
            }
            if (answer) {
                std::vector<const gchar*> paths;
                for (const auto& p : *answer) paths.push_back(p.c_str());
                paths.push_back(nullptr);
                webkit_file_chooser_request_select_files(request, paths.data());
            } else {
                webkit_file_chooser_request_cancel(request);
            }
            gtk_native_dialog_destroy(native);
            g_object_unref(native);
        }),
        request, +[](gpointer req, GClosure*) noexcept { g_object_unref(req); }, G_CONNECT_DEFAULT);
    dialogs::record({"open", title, options.multiple ? "multiple" : "", {}, GTK_MESSAGE_INFO});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

gboolean GtkPageUi::onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) noexcept {
    auto* self = static_cast<GtkPageUi*>(data);
    // Camera and microphone only; everything else gets the engine's default answer.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool devices = webkit_user_media_permission_is_for_audio_device(media) ||
                   webkit_user_media_permission_is_for_video_device(media);
    if (!devices) return FALSE;
    try {
        // The request names no frame or origin: the view is judged as a whole, by what its page extension
        // reports of its frames.
        WebHost* host = self->hostOf_ ? self->hostOf_(view) : nullptr;
        if (decideCapture(host && host->allFramesOfServer()) == CaptureDecision::Grant) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
        // Held by the answer while the question is up; a question dropped unanswered lets it go (the engine
        // then denies it).
        auto held = GObjectPtr<WebKitPermissionRequest>::ref(request);
        dialogs::show(self->parent(),
                      {"permission", kCaptureQuestion, self->originToName(view), captureButtons(),
                       GTK_MESSAGE_QUESTION},
                      [held](int button) {
                          if (captureGranted(button))
                              webkit_permission_request_allow(held.get());
                          else
                              webkit_permission_request_deny(held.get());
                      });
    } catch (...) {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

}  // namespace orvell
