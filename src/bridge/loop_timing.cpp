/*
 * Measured spans end up as lines of a log here. Scope's destructor takes the wall and CPU time and
 * hands both to note, which tests the limit again before writing. The log file and the on/off flag
 * are function statics, set up at first use.
 */
#include "bridge/loop_timing.h"

#include <cxxabi.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace orvell::loop_timing {

namespace {
std::FILE* output() {
    // Opened once, for appending; a null result is kept too, so a failed open is not tried again.
    static std::FILE* file = [] {
        const char* path = std::getenv("ORVELL_LOOP_TIMING");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}
}  // namespace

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
    // Held over print and flush, so lines from several threads stay whole.
    std::lock_guard lock(mutex);
    std::fprintf(f, "%.3f %.3f %.3f %.*s %.*s\n", wall, ms, cpuMs, static_cast<int>(kind.size()), kind.data(),
                 static_cast<int>(what.size()), what.data());
    std::fflush(f);
}

std::string nameOf(const std::type_info& type) {
    int status = 0;
    // The demangler's buffer comes from malloc, hence std::free.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

Scope::~Scope() {
    if (!on_) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    // Tested before the CPU clock is read and the name demangled, so short spans skip both.
    if (ms <= kLimitMs) return;
    double cpu = threadCpuMs() - cpuStart_;
    if (type_) note(kind_, nameOf(*type_), ms, cpu);
    else note(kind_, what_, ms, cpu);
}

}  // namespace orvell::loop_timing
