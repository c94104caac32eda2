#pragma once
// The road every script text of one web view takes into its page.
//
// Two ways exist: the engine's own evaluation (one engine message per text) and the page extension that
// runs inside the engine's page process (one message carries many texts). A view starts on the first and
// moves to the second for good once the extension says it runs in the view's page; from then on every text
// of that view goes that way, so texts can never overtake each other on two roads. The only way back is the
// end of the page's process, after which the extension must say again that it is up.
//
// Texts made in one turn of the main loop travel together: the first text of a turn schedules a flush for
// the next turn, and nothing ever waits for more texts to come. A message holds at most `maxTexts` texts
// and about `maxBytes` of text, so that evaluating one never holds back the page's own work for long.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bridge/web_host.h"

namespace orvell {

struct ChannelLimits {
    std::size_t maxTexts = 256;
    std::size_t maxBytes = 256 * 1024;
};

// What a channel needs from the engine. All calls happen on the main thread.
class ScriptTransport {
public:
    virtual ~ScriptTransport() = default;
    // The engine's own evaluation of one text; `done`, when set, gets its result.
    virtual void evaluatePlain(const std::string& text, ScriptCompletion done) = 0;
    // One message to the page extension: each text evaluated on its own, in order. `done`, when set, gets
    // the result of the last text (or the failure of the message).
    virtual void sendBatch(std::vector<std::string> texts, ScriptCompletion done) = 0;
    // Arrange for flush() to be called from the main loop in a later turn; never inline.
    virtual void scheduleFlush() = 0;
};

class PageChannel {
public:
    explicit PageChannel(ScriptTransport& transport, ChannelLimits limits = {});

    // One text into the page, in call order; `done` (optional) receives its result on the main thread.
    void evaluate(std::string text, ScriptCompletion done = {});
    // Sends what gathered since the last flush.
    void flush();
    // Texts go only while `gate` says so; others are dropped (a wanted result is a failure). Checked when a
    // text is made and again when it is sent.
    void setGate(std::function<bool()> gate) { gate_ = std::move(gate); }
    // The page extension runs in this view's page.
    void extensionUp();
    // The view's page process ended: its extension is gone with it.
    void extensionGone();

    bool usingExtension() const { return up_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Text {
        std::string text;
        ScriptCompletion done;
    };

    ScriptTransport& transport_;
    ChannelLimits limits_;
    std::vector<Text> pending_;
    std::function<bool()> gate_;
    bool up_ = false;
    bool flushScheduled_ = false;
};

}  // namespace orvell
