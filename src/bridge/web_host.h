#pragma once
// What the program asks of a web view. The GTK realisation wraps a WebKitWebView; tests use a recorder.
#include <functional>
#include <optional>
#include <string>

namespace orvell {

// Outcome of an evaluation or async function call. `ok` false carries the engine's error text in `text`.
// On success `text` is the result's textual form; `isBool`/`boolValue` are set when it was a boolean.
struct ScriptResult {
    bool ok = false;
    std::string text;
    bool isBool = false;
    bool boolValue = false;
    bool isString = false;
};

using ScriptCompletion = std::function<void(const ScriptResult&)>;

class WebHost {
public:
    virtual ~WebHost() = default;
    // Evaluate in the main frame, in order; fire-and-forget.
    virtual void evaluate(std::string script) = 0;
    // Evaluate and hand the result to `done` on the main thread.
    virtual void evaluate(const std::string& script, ScriptCompletion done) = 0;
    // Run `body` as the body of an async function (it may await) in the page's world, no arguments.
    virtual void callAsync(const std::string& body, ScriptCompletion done) = 0;
    virtual void loadRequest(const std::string& url, double timeoutSeconds) = 0;
    virtual void loadHtml(const std::string& html, const std::string& baseUrl) = 0;
    virtual void reload() = 0;
    virtual std::string currentUri() const = 0;
    virtual double pageZoom() const = 0;
    virtual void setPageZoom(double factor) = 0;
    // Whether the view's committed document is a page of the server (its origin is exactly the server's).
    // Callbacks go only into such a document.
    virtual bool showsServerPage() const = 0;
    // Whether, besides, every frame of the view that runs script is of the server.
    virtual bool allFramesOfServer() const = 0;
    // Whether the operator's latest input in the view went to the server document's own frame, not to a
    // frame inside it: an engine's "user gesture" is the operator's own only then.
    virtual bool inputInServerDocument() const = 0;
    // The origin a question raised by this view names: the document's when it is not the server's, else that
    // of a frame of another origin inside it; empty when everything in the view is the server's.
    virtual std::string originToName() const = 0;
};

}  // namespace orvell
