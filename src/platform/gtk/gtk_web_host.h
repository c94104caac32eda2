#pragma once
// WebHost on a WebKitWebView.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "bridge/page_channel.h"
#include "bridge/page_trust.h"
#include "bridge/url.h"
#include "bridge/web_host.h"
#include "platform/gtk/gobject_ptr.h"

namespace orvell {

// Texts go into the page through the page extension once it runs in this view's page (see PageChannel),
// through the engine's own evaluation before that or when the extension is not installed; either way only
// while the view shows a page of the server (see PageTrust). The page's messages come from the extension.
class GtkWebHost final : public WebHost, private ScriptTransport {
public:
    GtkWebHost(WebKitWebView* view, const HostSetting& server);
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
    bool showsServerPage() const override { return trust_.showsServerPage(); }
    bool allFramesOfServer() const override { return trust_.allFramesOfServer(); }
    bool inputInServerDocument() const override { return trust_.inputInServerDocument(); }
    std::string originToName() const override { return trust_.originToName(); }

    WebKitWebView* view() const { return view_.get(); }
    // True once the page extension carries this view's texts.
    bool usesPageExtension() const { return channel_.usingExtension(); }
    // Called when the load timer runs out before the page committed.
    std::function<void()> onLoadTimeout;
    // The load in flight committed or ended: the timeout no longer applies.
    void loadSettled();
    // A message of the page that counts (posted by the main frame of a server document): handler, JSON body.
    std::function<void(const std::string& handler, const std::string& json)> onPost;
    // The main frame committed another document; the argument says whether it is a page of the server.
    std::function<void(bool serverPage)> onDocument;
    // Who answers this view's page process when it asks for a descriptor of an opened file (see
    // gtk_file_scheme.h), given whether the view shows a server page with no frame of another origin. The
    // host holds what the function holds. Without one the answer is always "none".
    std::function<void(WebKitUserMessage* message, bool serverPage)> answerDescriptors;

private:
    void evaluatePlain(const std::string& text, ScriptCompletion done) override;
    void sendBatch(std::vector<std::string> texts, ScriptCompletion done) override;
    void scheduleFlush() override;
    static gboolean timeoutFired(gpointer self) noexcept;
    static gboolean flushNow(gpointer self) noexcept;
    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept;
    static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
    void documentChanged();

    GObjectPtr<WebKitWebView> view_;
    guint timeout_ = 0;
    guint flush_ = 0;
    PageChannel channel_;
    PageTrust trust_;
};

// Has the web engine load the page extension from `folder` into every page process of `context`, telling
// it the server's origin. Call before the context's first web view is made. Without the module no page can
// reach the program (nothing could tell its frames apart) and callbacks go through the engine's own
// evaluation; it says so once on standard error. Returns whether the module is there.
bool usePageExtension(WebKitWebContext* context, const std::string& folder, const std::string& serverOrigin);
// The bundle's folder of page extension modules.
std::string pageExtensionFolder();

// Reads a finished script result into the portable form.
ScriptResult scriptResultFrom(JSCValue* value, GError* error);

}  // namespace orvell
