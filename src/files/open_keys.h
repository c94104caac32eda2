#pragma once
// Registry of files the user opened: random key -> path. Keys are never removed while the program runs.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvell {

// A random version-4 UUID, 36 characters, upper-case hexadecimal.
std::string newOpenKey();

class OpenKeys {
public:
    // Registers the path under a fresh key and returns the key.
    std::string add(const std::string& path);
    // Registers under a given key (tests and restores).
    void put(const std::string& key, const std::string& path) { keys_[key] = path; }
    std::optional<std::string> find(const std::string& key) const;
    std::size_t size() const { return keys_.size(); }

private:
    std::map<std::string, std::string> keys_;
};

// The file a page process may have a read-only descriptor of, asked for by key: only a page process
// that shows a page of the server (through the view that asked) gets one, and only for an open key.
std::optional<std::string> descriptorPathFor(const OpenKeys& keys, std::string_view key, bool showsServerPage);

}  // namespace orvell
