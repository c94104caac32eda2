#pragma once
// WebHost on a WebKitWebView.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "bridge/web_host.h"

namespace orvell {

class GtkWebHost final : public WebHost {
public:
    explicit GtkWebHost(WebKitWebView* view);
    ~GtkWebHost() override;
    GtkWebHost(const GtkWebHost&) = delete;
    GtkWebHost& operator=(const GtkWebHost&) = delete;

    void evaluate(const std::string& script) override;
    void evaluate(const std::string& script, ScriptCompletion done) override;
    void callAsync(const std::string& body, ScriptCompletion done) override;
    void loadRequest(const std::string& url, double timeoutSeconds) override;
    void loadHtml(const std::string& html, const std::string& baseUrl) override;
    void reload() override;
    std::string currentUri() const override;
    double pageZoom() const override;
    void setPageZoom(double factor) override;

    WebKitWebView* view() const { return view_; }
    // Called when the load timer runs out before the page committed.
    std::function<void()> onLoadTimeout;
    // The load in flight committed or ended: the timeout no longer applies.
    void loadSettled();

private:
    static gboolean timeoutFired(gpointer self) noexcept;
    WebKitWebView* view_;
    guint timeout_ = 0;
};

// Reads a finished script result into the portable form.
ScriptResult scriptResultFrom(JSCValue* value, GError* error);

}  // namespace orvell
