// Preloaded into gnome-shell by the end-to-end tests: fixes the display number of the XWayland server that
// mutter starts, which it would otherwise pick itself (the tests must know it before anything connects, and
// must not take a number another test run on the machine uses). mutter also takes the number after it.
#include <dlfcn.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void fixDisplayNumber() {
    const char* number = std::getenv("ORVELL_E2E_XWAYLAND_DISPLAY");
    if (!number) return;
    // Looked up at run time: every other program that inherits the preload lacks the function.
    auto* fix = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "meta_xwayland_override_display_number"));
    if (fix) fix(std::atoi(number));
}

}  // namespace
