#pragma once
// What the opened-file delivery needs to know about the file system: sizes, kinds and folder listings.
// The POSIX realisation is below; tests use an in-memory tree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/opened_file.h"

namespace orvell {

struct DirEntry {
    std::string name;
    bool directory = false;  // a real folder; a link to a folder is not one (it is never entered)
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Size in bytes of the item (links followed); absent when it cannot be read.
    virtual std::optional<std::int64_t> size(const std::string& path) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    // The folder's direct entries in listing order, without "." and ".."; absent when it cannot be listed.
    virtual std::optional<std::vector<DirEntry>> list(const std::string& folder) = 0;
    // The file a key made now names (opened_file.h); `within` confines media found in a show folder to it.
    // The default binds on the real disk, where a tree made up by a test holds nothing to bind.
    virtual OpenedFile bind(const std::string& path, const std::string& within) { return bindFile(path, within); }
};

// Lists each folder sorted by name (byte order), so a show's media come in the same order on every machine.
class PosixFileSystem final : public FileSystem {
public:
    std::optional<std::int64_t> size(const std::string& path) override;
    bool isDirectory(const std::string& path) override;
    std::optional<std::vector<DirEntry>> list(const std::string& folder) override;
};

// Every item below `folder`, depth first, each folder's own entry before its contents. Items whose name
// starts with "." are skipped and hidden folders are not entered. Absent when `folder` cannot be listed;
// a sub-folder that cannot be listed contributes only its own entry.
std::optional<std::vector<std::string>> enumerateDeep(FileSystem& fs, const std::string& folder);

}  // namespace orvell
