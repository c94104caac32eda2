/*
 * Answers size, directory and listing questions through POSIX calls, and builds a recursive path
 * list from the list call of whichever FileSystem it is given. A top folder that cannot be listed
 * gives no result, while such a subfolder still adds its own path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/file_system.h"

namespace orvell {

std::optional<std::int64_t> PosixFileSystem::size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool PosixFileSystem::isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<DirEntry>> PosixFileSystem::list(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<DirEntry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool directory = e->d_type == DT_DIR;
        // Some file systems leave the type unknown, so it is looked up. Links are not followed,
        // which matches d_type: a link to a folder counts as no directory, and the deep walk
        // cannot loop through it.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            directory = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::move(name), directory});
    }
    ::closedir(dir);
    // readdir promises no order; sorting by bytes makes results repeatable, with "B" before "a".
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

namespace {
void walk(FileSystem& fs, const std::string& folder, const std::vector<DirEntry>& entries,
          std::vector<std::string>& out, int depth) {
    for (const auto& e : entries) {
        // A hidden folder is skipped with everything beneath it.
        if (e.name.empty() || e.name[0] == '.') continue;
        std::string path = folder == "/" ? "/" + e.name : folder + "/" + e.name;
        out.push_back(path);
        // Far deeper than any show folder; only a pathological tree gets here, and it must not blow the stack.
        if (!e.directory || depth >= 256) continue;
        if (auto inner = fs.list(path)) walk(fs, path, *inner, out, depth + 1);
    }
}
}  // namespace

std::optional<std::vector<std::string>> enumerateDeep(FileSystem& fs, const std::string& folder) {
    auto entries = fs.list(folder);
    if (!entries) return std::nullopt;
    std::vector<std::string> out;
    walk(fs, folder, *entries, out, 0);
    return out;
}

}  // namespace orvell
