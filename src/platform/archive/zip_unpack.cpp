/*
 * Unpacks a zip entry by entry, checking each header before that entry is written. The path and
 * link checks work on text alone, while the flags of libarchive's disk writer guard against what
 * is already on disk. An entry passes through header, data and finish in that order, and the final
 * close counts towards success. Entries written before a refusal stay in the folder; nothing here
 * removes them.
 */
#include "platform/archive/zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

namespace orvell {

namespace {
// Keeps empty parts: "a//b/" gives "a", "", "b", "". Even an empty path gives one part, so the
// result is never empty and its last element can be popped.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Frees the handle on every return path of unpackZip, which also checks for a null one.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() {
        if (a) archive_read_free(a);
    }
};
struct Writer {
    archive* a = archive_write_disk_new();
    ~Writer() {
        if (a) archive_write_free(a);
    }
};

// True only when the entry's data ends normally; even a libarchive warning counts as failure.
// Offsets are passed on because blocks may leave gaps.
bool copyData(archive* in, archive* out) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return false;
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
    }
}
}  // namespace

// Compares whole components: "a..b" passes, while "a/../b" is refused although it would resolve
// inside.
bool safeEntryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& c : components(path))
        if (c == "..") return false;
    return true;
}

// Walks the target from the link's own directory. For entry "a/b/link", target "../c" turns a/b
// into a and then a/c, which is accepted; "../../../c" finds no directory left to leave and is
// refused.
bool linkStaysInside(const std::string& entryPath, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    auto where = components(entryPath);
    where.pop_back();  // the link's own name
    std::vector<std::string> dir;
    // Empty and "." parts are not levels: counting them would let "./a/link" climb one step too
    // far.
    for (const auto& c : where)
        if (!c.empty() && c != ".") dir.push_back(c);
    bool descending = false;
    for (const auto& c : components(target)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // After a name, ".." is refused even if it balances out, as in "c/../d": c may itself
            // be a link leading elsewhere.
            if (descending || dir.empty()) return false;
            dir.pop_back();
        } else {
            descending = true;
            dir.push_back(c);
        }
    }
    return true;
}

UnpackStatus unpackZip(const std::string& zip, const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return UnpackStatus::NotStarted;
    struct stat st {};
    // lstat does not follow links, so a folder that is itself a symbolic link is not accepted.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UnpackStatus::NotStarted;
    // Links above the folder (a temporary directory reached through one) would count as writing through a
    // link: entries are placed under the folder's real path.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return UnpackStatus::NotStarted;
    const std::string base = std::string(real) + "/";
    std::free(real);
    Reader reader;
    Writer writer;
    if (!reader.a || !writer.a) return UnpackStatus::NotStarted;
    archive_read_support_format_zip(reader.a);
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.a, zip.c_str(), 1 << 16) != ARCHIVE_OK) return UnpackStatus::Refused;
    std::set<std::string> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings are refused as well, not only errors.
        if (r != ARCHIVE_OK) return UnpackStatus::Refused;
        const char* name = archive_entry_pathname(entry);
        if (!name || !safeEntryPath(name)) return UnpackStatus::Refused;
        // A second entry under a name already written could only replace the first one: refused.
        std::string key;
        // Different spellings get one key: "a//b" and "./a/b" both become "/a/b". A name such as
        // "./" leaves the key empty and is refused.
        for (const auto& c : components(name))
            if (!c.empty() && c != ".") key += "/" + c;
        if (key.empty() || !seen.insert(key).second) return UnpackStatus::Refused;
        // Tested apart from the file type, which does not tell a hard link from a regular file.
        if (archive_entry_hardlink(entry)) return UnpackStatus::Refused;
        switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR: break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !linkStaysInside(name, target)) return UnpackStatus::Refused;
                break;
            }
            default: return UnpackStatus::Refused;
        }
        // Drops the set-id and sticky bits: 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // Written by full path: extraction never depends on the process-wide working directory.
        archive_entry_set_pathname(entry, (base + name).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK) return UnpackStatus::Refused;
        if (!copyData(reader.a, writer.a)) return UnpackStatus::Refused;
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) return UnpackStatus::Refused;
    }
    // Directory modes and times are applied only at close, so a failure here means the result is
    // incomplete.
    if (archive_write_close(writer.a) != ARCHIVE_OK) return UnpackStatus::Refused;
    // An archive without entries is refused, not reported as unpacked.
    return seen.empty() ? UnpackStatus::Refused : UnpackStatus::Ok;
}

}  // namespace orvell
