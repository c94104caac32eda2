#pragma once
// Whether the JACK server still serves the program's client, decided without asking the server.
//
// The client's shutdown callback is JACK's word that its server ended, but it does not always come: a
// server killed while the client was busy with it, or a client left on a server that ended while it was
// being closed or opened, hears nothing, and a new server of the same name never reaches it. So the
// watcher also looks once a second at how many periods the client's process callback has run: a server
// runs one every few milliseconds, so looks that see none mean the client is no longer served, whatever
// became of its server. A failed call to the server (a port that cannot be registered or connected) makes
// one look without a period enough; a period since the last look clears everything.
#include <cstdint>

namespace orvell {

class JackLiveness {
public:
    // Looks in a row without a period after which the client is taken for ended.
    static constexpr int kQuietLooks = 3;

    // A client that starts on a server: nothing seen yet.
    void reset() {
        quiet_ = 0;
        failed_ = false;
        seen_ = false;
    }
    // A call to the server failed (the watcher's own, with the client believed live).
    void callFailed() { failed_ = true; }
    // One look, with the process callback's period count now; true when the client is no longer served.
    bool look(std::uint64_t periods) {
        if (!seen_ || periods != last_) {
            seen_ = true;
            last_ = periods;
            quiet_ = 0;
            failed_ = false;
            return false;
        }
        ++quiet_;
        return quiet_ >= kQuietLooks || failed_;
    }

private:
    std::uint64_t last_ = 0;
    int quiet_ = 0;
    bool failed_ = false;
    bool seen_ = false;
};

}  // namespace orvell
