#pragma once
// Registry of files the user opened: random key -> the file bound when the key was made (opened_file.h).
// Keys are never removed while the program runs.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/opened_file.h"

namespace orvell {

// A random version-4 UUID, 36 characters, upper-case hexadecimal.
std::string newOpenKey();

class OpenKeys {
public:
    // Binds the path (bindFile) under a fresh key and returns the key.
    std::string add(const std::string& path);
    // Registers under a given key: a file bound already, or a path bound now.
    void put(const std::string& key, OpenedFile file) { keys_[key] = std::move(file); }
    void put(const std::string& key, const std::string& path) { keys_[key] = bindFile(path); }
    // The path of the key's file, as bound.
    std::optional<std::string> find(const std::string& key) const;
    // The key's file with its identity, for opening with openBound.
    std::optional<OpenedFile> file(const std::string& key) const;
    std::size_t size() const { return keys_.size(); }

private:
    std::map<std::string, OpenedFile> keys_;
};

// The file a page process may have a read-only descriptor of, asked for by key: only a page process
// that shows a page of the server (through the view that asked) gets one, and only for an open key.
std::optional<OpenedFile> descriptorFileFor(const OpenKeys& keys, std::string_view key, bool showsServerPage);
std::optional<std::string> descriptorPathFor(const OpenKeys& keys, std::string_view key, bool showsServerPage);

}  // namespace orvell
