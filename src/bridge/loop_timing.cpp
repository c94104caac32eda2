/*
 * Measures pieces of work and reports them in two ways: single lines in a log file for slow
 * pieces, and a summary of each main loop turn. A Scope takes its depth from enterPart when it
 * starts; its destructor hands the elapsed time to leavePart and, over the limit, to note. Between
 * beginTurn and endTurn the parts gather in a record private to the thread, so only the log file
 * needs a lock.
 */
#include "bridge/loop_timing.h"

#include <cxxabi.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace orvell::loop_timing {

namespace {
// Opened once, on first use, in append mode; null when the variable is unset or empty or the open
// fails, and note then writes nothing.
std::FILE* output() {
    static std::FILE* file = [] {
        const char* path = std::getenv("ORVELL_LOOP_TIMING");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}

struct Part {
    std::string kind;
    std::string what;
    int depth = 0;
    int count = 0;
    double ms = 0;
};

// Kept small: a turn seldom runs more than a few kinds of work; beyond that the rest counts as unnamed.
constexpr std::size_t kMaxParts = 48;

struct Turn {
    bool open = false;
    int depth = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<Part> parts;
};

Turn& turn() {
    thread_local Turn t;
    return t;
}

// Demangled once per type and thread: a task's name is needed at every task of a timed run.
const std::string& cachedName(const std::type_info& type) {
    thread_local std::unordered_map<const std::type_info*, std::string> names;
    auto it = names.find(&type);
    if (it == names.end()) it = names.emplace(&type, nameOf(type)).first;
    return it->second;
}
}  // namespace

void beginTurn() {
    Turn& t = turn();
    t.open = true;
    t.depth = 0;
    t.parts.clear();
    t.start = std::chrono::steady_clock::now();
}

// Returns the depth before the increment, so outermost work gets 0 and work inside it 1.
int enterPart() { return turn().depth++; }

void leavePart(int depth, std::string_view kind, std::string_view what, std::chrono::steady_clock::time_point start) {
    Turn& t = turn();
    // Restored before the open check, so enterPart and leavePart stay balanced on threads that
    // have no turn.
    t.depth = depth;
    if (!t.open) return;
    auto now = std::chrono::steady_clock::now();
    // Work that began before the turn counts only from the turn's start: begun 5 ms before and
    // ended 3 ms after, it adds 3 ms.
    double ms = std::chrono::duration<double, std::milli>(now - std::max(start, t.start)).count();
    for (Part& p : t.parts) {
        if (p.depth == depth && p.kind == kind && p.what == what) {
            p.ms += ms;
            ++p.count;
            return;
        }
    }
    // Once the list is full, a new kind of part is dropped; if outermost, its time ends up in
    // "unnamed".
    if (t.parts.size() < kMaxParts) t.parts.push_back(Part{std::string(kind), std::string(what), depth, 1, ms});
}

std::string endTurn(double turnMs, std::size_t parts) {
    Turn& t = turn();
    t.open = false;
    std::vector<const Part*> order;
    double outer = 0;
    for (const Part& p : t.parts) {
        order.push_back(&p);
        // Only depth 0 is summed, since deeper parts already lie within it. In a 10 ms turn, an
        // outer part of 6 ms holding one of 4 ms leaves 4 ms unnamed. Parts cut from the printed
        // list still count here.
        if (p.depth == 0) outer += p.ms;
    }
    std::stable_sort(order.begin(), order.end(), [](const Part* a, const Part* b) { return a->ms > b->ms; });
    std::string out;
    char figure[64];
    for (std::size_t i = 0; i < order.size() && i < parts; ++i) {
        const Part& p = *order[i];
        if (!out.empty()) out += "; ";
        out.append(static_cast<std::size_t>(p.depth), '>');
        out += p.kind;
        out += ':';
        out += p.what;
        if (p.count > 1) std::snprintf(figure, sizeof figure, " %.1f x%d", p.ms, p.count);
        else std::snprintf(figure, sizeof figure, " %.1f", p.ms);
        out += figure;
    }
    if (order.size() > parts) {
        std::snprintf(figure, sizeof figure, "; +%zu more", order.size() - parts);
        out += figure;
    }
    std::snprintf(figure, sizeof figure, "%sunnamed %.1f", out.empty() ? "" : "; ", std::max(0.0, turnMs - outer));
    out += figure;
    t.parts.clear();
    return out;
}

bool enabled() {
    static const bool on = [] {
        const char* path = std::getenv("ORVELL_LOOP_TIMING");
        return path && *path;
    }();
    return on;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void note(std::string_view kind, std::string_view what, double ms, double cpuMs) {
    if (ms <= kLimitMs) return;
    std::FILE* f = output();
    if (!f) return;
    double wall = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    static std::mutex mutex;
    // Keeps the write and flush of one line together when several threads report; the wall time is
    // taken before any wait for the lock.
    std::lock_guard lock(mutex);
    std::fprintf(f, "%.3f %.3f %.3f %.*s %.*s\n", wall, ms, cpuMs, static_cast<int>(kind.size()), kind.data(),
                 static_cast<int>(what.size()), what.data());
    std::fflush(f);
}

std::string nameOf(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If
    // demangling fails, the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

Scope::~Scope() {
    if (!on_) return;
    // Comes before the limit check, so short pieces also count in the turn's summary. The views
    // kind_ and what_ are read here, so their characters must outlive the Scope.
    leavePart(depth_, kind_, type_ ? std::string_view(cachedName(*type_)) : what_, start_);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    if (ms <= kLimitMs) return;
    double cpu = threadCpuMs() - cpuStart_;
    if (type_) note(kind_, cachedName(*type_), ms, cpu);
    else note(kind_, what_, ms, cpu);
}

}  // namespace orvell::loop_timing
