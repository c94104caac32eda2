#pragma once
// Timing of the work done on the main thread, for finding what holds it up at show load. Off unless the
// environment names a file in ORVELL_LOOP_TIMING; then every piece of work that ran longer than the limit
// (2 ms) is appended there as one line: "WALL_MS DURATION_MS CPU_MS KIND WHAT", WALL_MS the wall-clock time
// it ended (milliseconds since 1970, the time a page's performance.timeOrigin + now() would show), so that a
// gap seen in a page can be matched with what the program was doing; CPU_MS the main thread's own CPU time
// in it, which tells work of its own from time it waited for the processor or for a lock.
#include <chrono>
#include <cstddef>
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

// What ran in one turn of the calling thread's main loop, so that a long turn can be named by its parts.
// The loop's poll opens a turn when it returns and ends it before it waits again; in between, every timed
// piece of work of the thread (a Scope, a dispatched source) adds itself, at the depth it ran (work inside
// other timed work is one deeper), time it ran before the turn began left out. Nothing is kept on a
// thread with no turn open, or with timing off.
void beginTurn();
// The turn's parts, longest first ("kind:what MS", deeper parts marked with '>' per level, parts of the
// same name at the same depth added up with their count), then what none of the outermost parts covers
// ("unnamed MS": the loop's own preparing and checking of its sources, work nobody timed); at most
// `parts` parts. Closes the turn.
std::string endTurn(double turnMs, std::size_t parts = 5);
// A part of the open turn: enterPart() before it (its depth), leavePart() after it.
int enterPart();
void leavePart(int depth, std::string_view kind, std::string_view what, std::chrono::steady_clock::time_point start);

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
        depth_ = enterPart();
        start_ = std::chrono::steady_clock::now();
        cpuStart_ = threadCpuMs();
    }
    bool on_;
    std::string_view kind_;
    std::string_view what_;
    const std::type_info* type_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    double cpuStart_ = 0;
    int depth_ = 0;
};

}  // namespace orvell::loop_timing
