#pragma once
// Keeping the display awake and the machine out of idle sleep. Realised in platform/inhibit; tests use a
// recording fake.
#include <cstdint>
#include <string>

namespace orvell {

class Inhibitor {
public:
    virtual ~Inhibitor() = default;
    // Starts an inhibition named `reason`. Returns its non-zero cookie, or 0 when nothing could be held. A
    // realisation that keeps taking it as services come and go returns a cookie that stays valid until
    // uninhibit(), whether a service holds it at the moment or not.
    virtual std::uint32_t inhibit(const std::string& reason) = 0;
    // Ends the inhibition of a cookie that inhibit() returned.
    virtual void uninhibit(std::uint32_t cookie) = 0;
};

}  // namespace orvell
