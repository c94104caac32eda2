#pragma once
// Timing of the work done on the main thread, for finding what holds it up at show load. Off unless the
// environment names a file in ORVELL_LOOP_TIMING; then every piece of work that ran longer than the limit
// (2 ms) is appended there as one line: "WALL_MS DURATION_MS CPU_MS KIND WHAT", WALL_MS the wall-clock time
// it ended (milliseconds since 1970, the time a page's performance.timeOrigin + now() would show), so that a
// gap seen in a page can be matched with what the program was doing; CPU_MS the main thread's own CPU time
// in it, which tells work of its own from time it waited for the processor or for a lock.
#include <chrono>
#include <typeinfo>
#include <string>
#include <string_view>

namespace orvell::loop_timing {

constexpr double kLimitMs = 2.0;

// Whether timing is on (read once).
bool enabled();

// Writes one line when `ms` is over the limit.
void note(std::string_view kind, std::string_view what, double ms, double cpuMs);

// The calling thread's CPU time so far, in milliseconds.
double threadCpuMs();

// A readable name of a callable's type (a lambda names the function it was written in).
std::string nameOf(const std::type_info& type);

// Times its own life; notes it on the way out when over the limit. Costs one test of a flag when off.
class Scope {
public:
    Scope(std::string_view kind, const std::type_info& type) : on_(enabled()), kind_(kind), type_(&type) {
        if (on_) start();
    }
    Scope(std::string_view kind, std::string_view what) : on_(enabled()), kind_(kind), what_(what) {
        if (on_) start();
    }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    void start() {
        start_ = std::chrono::steady_clock::now();
        cpuStart_ = threadCpuMs();
    }
    bool on_;
    std::string_view kind_;
    std::string_view what_;
    const std::type_info* type_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    double cpuStart_ = 0;
};

}  // namespace orvell::loop_timing
