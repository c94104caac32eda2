/*
 * Makes random keys and looks up the files bound under them. Adding a path binds it at once, so a
 * later lookup returns the identity taken then, as a copy and without touching the disk. Requests
 * from a page come in through descriptorFileFor, which gives up before consulting the registry
 * unless the view shows a server page and the key is not empty.
 */
#include "files/open_keys.h"

#include <random>

namespace orvell {

std::string newOpenKey() {
    static thread_local std::random_device device;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        auto r = device();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    // Version and variant bits overwrite random ones: 0xFF in byte 6 becomes 0x4F, in byte 8 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

std::string OpenKeys::add(const std::string& path) {
    std::string key = newOpenKey();
    keys_[key] = bindFile(path);
    return key;
}

std::optional<std::string> OpenKeys::find(const std::string& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second.path;
}

std::optional<OpenedFile> OpenKeys::file(const std::string& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<OpenedFile> descriptorFileFor(const OpenKeys& keys, std::string_view key, bool showsServerPage) {
    if (!showsServerPage || key.empty()) return std::nullopt;
    return keys.file(std::string(key));
}

std::optional<std::string> descriptorPathFor(const OpenKeys& keys, std::string_view key, bool showsServerPage) {
    auto file = descriptorFileFor(keys, key, showsServerPage);
    if (!file) return std::nullopt;
    return file->path;
}

}  // namespace orvell
