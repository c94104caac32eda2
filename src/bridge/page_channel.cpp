#include "bridge/page_channel.h"

#include <utility>

namespace orvell {

PageChannel::PageChannel(ScriptTransport& transport, ChannelLimits limits) : transport_(transport), limits_(limits) {
    if (limits_.maxTexts == 0) limits_.maxTexts = 1;
}

namespace {
void refuse(ScriptCompletion& done) {
    if (!done) return;
    ScriptResult r;
    r.ok = false;
    r.text = "not a page of the server";
    done(r);
}
}  // namespace

void PageChannel::evaluate(std::string text, ScriptCompletion done) {
    if (gate_ && !gate_()) {
        refuse(done);
        return;
    }
    // Without the extension a text goes at once, as it always did; but never past texts still gathered for
    // a flush (they were made earlier).
    if (!up_ && pending_.empty()) {
        transport_.evaluatePlain(text, std::move(done));
        return;
    }
    pending_.push_back({std::move(text), std::move(done)});
    if (!flushScheduled_) {
        flushScheduled_ = true;
        transport_.scheduleFlush();
    }
}

void PageChannel::flush() {
    flushScheduled_ = false;
    std::vector<Text> texts;
    texts.swap(pending_);
    if (gate_ && !gate_()) {
        // The view moved on to a document that is not the server's since these were made.
        for (auto& t : texts) refuse(t.done);
        return;
    }
    if (!up_) {
        // The page's process ended after these were gathered: the engine's own road, same order.
        for (auto& t : texts) transport_.evaluatePlain(t.text, std::move(t.done));
        return;
    }
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    for (auto& t : texts) {
        if (!batch.empty() && bytes + t.text.size() > limits_.maxBytes) {
            transport_.sendBatch(std::move(batch), {});
            batch.clear();
            bytes = 0;
        }
        bytes += t.text.size();
        batch.push_back(std::move(t.text));
        // A result answers for the last text of a message, so a text that wants one ends its message.
        if (t.done || batch.size() >= limits_.maxTexts) {
            transport_.sendBatch(std::move(batch), std::move(t.done));
            batch.clear();
            bytes = 0;
        }
    }
    if (!batch.empty()) transport_.sendBatch(std::move(batch), {});
}

void PageChannel::extensionUp() { up_ = true; }

void PageChannel::extensionGone() { up_ = false; }

}  // namespace orvell
