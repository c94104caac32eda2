#pragma once
// WebHost on a WebKitWebView.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "bridge/page_channel.h"
#include "bridge/web_host.h"

namespace orvell {

// Texts go into the page through the page extension once it runs in this view's page (see PageChannel),
// through the engine's own evaluation before that or when the extension is not installed.
class GtkWebHost final : public WebHost, private ScriptTransport {
public:
    explicit GtkWebHost(WebKitWebView* view);
    ~GtkWebHost() override;
    GtkWebHost(const GtkWebHost&) = delete;
    GtkWebHost& operator=(const GtkWebHost&) = delete;

    void evaluate(std::string script) override;
    void evaluate(const std::string& script, ScriptCompletion done) override;
    void callAsync(const std::string& body, ScriptCompletion done) override;
    void loadRequest(const std::string& url, double timeoutSeconds) override;
    void loadHtml(const std::string& html, const std::string& baseUrl) override;
    void reload() override;
    std::string currentUri() const override;
    double pageZoom() const override;
    void setPageZoom(double factor) override;

    WebKitWebView* view() const { return view_; }
    // True once the page extension carries this view's texts.
    bool usesPageExtension() const { return channel_.usingExtension(); }
    // Called when the load timer runs out before the page committed.
    std::function<void()> onLoadTimeout;
    // The load in flight committed or ended: the timeout no longer applies.
    void loadSettled();

private:
    void evaluatePlain(const std::string& text, ScriptCompletion done) override;
    void sendBatch(std::vector<std::string> texts, ScriptCompletion done) override;
    void scheduleFlush() override;
    static gboolean timeoutFired(gpointer self) noexcept;
    static gboolean flushNow(gpointer self) noexcept;
    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept;
    static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;

    WebKitWebView* view_;
    guint timeout_ = 0;
    guint flush_ = 0;
    PageChannel channel_;
};

// Has the web engine load the page extension from `folder` into every page process of `context`. Call
// before the context's first web view is made. Without the module the program works as before, through
// the engine's own evaluation, and says so once on standard error. Returns whether the module is there.
bool usePageExtension(WebKitWebContext* context, const std::string& folder);
// The bundle's folder of page extension modules.
std::string pageExtensionFolder();

// Reads a finished script result into the portable form.
ScriptResult scriptResultFrom(JSCValue* value, GError* error);

}  // namespace orvell
