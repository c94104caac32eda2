// Feeds arbitrary menu definitions (JSON text, as the page sends them under "defs") to the menu bar
// builder and checks what every bar must hold whatever the page sent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "menus/menu_bar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json defs = nlohmann::json::parse(data, data + size, nullptr, false);
    if (defs.is_discarded()) return 0;
    for (bool awake : {true, false}) {
        orvell::MenuBar bar = orvell::buildMenuBar("1.4", awake, defs);
        // The four built-in menus are always there, the application menu first.
        int builtIn = 0;
        for (const auto& m : bar.menus)
            if (m.role != orvell::MenuRole::Page && m.role != orvell::MenuRole::File && m.role != orvell::MenuRole::Help)
                ++builtIn;
        if (builtIn != 4 || bar.menus.empty() || bar.menus[0].role != orvell::MenuRole::Application) std::abort();
        for (const auto& m : bar.menus)
            for (const auto& item : m.items)
                if (item.kind == orvell::MenuItem::Kind::Item && item.action.empty()) std::abort();
    }
    return 0;
}
