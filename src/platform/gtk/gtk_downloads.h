#pragma once
// Downloads of the main web view: a save dialog on the main window for each, and a report when one fails.
// Downloads started by any other web view are cancelled: only the main page saves files. How each one
// begins (refused, asked, asked without the keyboard) is the owner's decision, from the address it got.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "web/downloads.h"

namespace orvell {

class GtkDownloads {
public:
    struct Hooks {
        std::function<WebKitWebView*()> mainView;
        std::function<GtkWindow*()> mainWindow;
        std::function<void(const std::string& description)> failed;  // once per failed download
        std::function<DownloadStart(const std::string& uri)> start;     // how a download of `uri` begins
    };
    GtkDownloads(WebKitWebContext* context, Hooks hooks);
    ~GtkDownloads();
    GtkDownloads(const GtkDownloads&) = delete;
    GtkDownloads& operator=(const GtkDownloads&) = delete;

    const Hooks& hooks() const { return hooks_; }
    // A fresh number for the partial file of a download in flight.
    unsigned long long nextPartial() { return next_++; }

private:
    static void onStarted(WebKitWebContext*, WebKitDownload*, gpointer self) noexcept;
    static gboolean onDecideDestination(WebKitDownload*, gchar* suggested, gpointer self) noexcept;
    static void onFailed(WebKitDownload*, GError*, gpointer self) noexcept;
    static void onFinished(WebKitDownload*, gpointer self) noexcept;

    WebKitWebContext* context_;
    Hooks hooks_;
    unsigned long long next_ = 0;  // names the partial files of downloads in flight apart
};

}  // namespace orvell
