#pragma once
// HTTPS for the updater on libsoup 3, on a thread and main loop of its own. Answers are given on that thread:
// the updater takes them to the main thread through the main queue, the one road there. Standard
// certificate checks; the demo and test builds may pin one local leaf certificate for the program's own
// host, exactly as the web view does.
#include <gio/gio.h>

#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "update/update_ports.h"

namespace orvell {

class SoupUpdateNet final : public UpdateNet {
public:
    // `trustCertPath` empty: only the system's authorities. Otherwise that exact certificate is also
    // accepted, for `trustedHost` only.
    SoupUpdateNet(std::string trustCertPath, std::string trustedHost);

    ~SoupUpdateNet() override;

    void fetch(const std::string& url, double timeoutSeconds, std::size_t maxBytes,
               std::function<void(FetchResult)> done) override;
    void download(const std::string& url, const std::string& path, double timeoutSeconds,
                  std::function<void(DownloadResult)> done) override;
    void cancelDownload() override;

private:
    GObjectPtr<GCancellable> downloading_;  // the running download's
    std::string trustCertPath_;
    std::string trustedHost_;
    GMainContext* context_;
    GMainLoop* loop_;
    GThread* thread_ = nullptr;
};

}  // namespace orvell
