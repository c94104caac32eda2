#include "bridge/page_trust.h"

namespace orvell {

void PageTrust::extensionGone() {
    // The documents of the ended process are gone; nothing they posted may count once a new process runs.
    extensionUp_ = false;
    reported_ = false;
    origin_.clear();
    foreignFrame_.clear();
    inputInServer_ = false;
}

void PageTrust::committed(std::string_view uri) {
    committedOrigin_ = originOf(uri).value_or("");
    // The new document is not known until the extension reports it: one restored from the engine's cache,
    // or any other, must not pass for the one before it.
    reported_ = false;
    inputInServer_ = false;
}

void PageTrust::documentReported(std::uint64_t serial, std::string_view origin) {
    reported_ = true;
    serial_ = serial;
    origin_ = origin;
    // A new document starts without frames of its own; the extension reports them as they come.
    foreignFrame_.clear();
    inputInServer_ = false;
}

void PageTrust::inputReported(std::uint64_t serial, bool inServer) {
    inputInServer_ = reported_ && serial == serial_ && inServer;
}

bool PageTrust::inputInServerDocument() const {
    if (!showsServerPage()) return false;
    if (extensionUp_) return inputInServer_;
    return foreignFrame_.empty();
}

bool PageTrust::postCounts(std::uint64_t serial) const {
    return extensionUp_ && reported_ && serial == serial_ && origin_ == server_;
}

bool PageTrust::showsServerPage() const {
    if (extensionUp_) return reported_ && origin_ == server_;
    return committedOrigin_ == server_;
}

std::string PageTrust::originToName() const {
    if (!showsServerPage()) {
        if (extensionUp_ && reported_) return origin_;
        return committedOrigin_.empty() ? "null" : committedOrigin_;
    }
    return foreignFrame_;
}

}  // namespace orvell
