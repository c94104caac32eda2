#include "app/packaged.h"

#include <nlohmann/json.hpp>

namespace orvell {

bool packagedBundle(const std::optional<std::string>& infoJson) {
    if (!infoJson) return false;
    auto info = nlohmann::json::parse(*infoJson, nullptr, false);
    if (!info.is_object()) return false;
    auto entry = info.find("OrvellPackaged");
    // Only a real boolean counts: a stray text such as "false" must not lock out updates.
    return entry != info.end() && entry->is_boolean() && entry->get<bool>();
}

bool installLocationUsable(const std::optional<std::string>& infoJson, bool folderWritable) {
    return folderWritable && !packagedBundle(infoJson);
}

}  // namespace orvell
