#include "platform/archive/zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/relocation.h"
#include "update/archive_rules.h"

namespace orvell {

namespace {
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

UnpackStatus refuse(UnpackStatus status, const std::string& why) {
    std::fprintf(stderr, "orvell: the update archive was refused: %s\n", why.c_str());
    return status;
}

bool openZip(Reader& reader, const std::string& zip) {
    // The central directory is what counts: sizes are known even for entries streamed with a data descriptor.
    archive_read_support_format_zip_seekable(reader.a);
    return archive_read_open_filename(reader.a, zip.c_str(), 1 << 16) == ARCHIVE_OK;
}

ArchiveEntry describe(archive_entry* entry) {
    ArchiveEntry e;
    const char* name = archive_entry_pathname(entry);
    e.path = name ? name : "";
    if (archive_entry_hardlink(entry)) {
        e.kind = ArchiveEntry::Kind::HardLink;
        return e;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: e.kind = ArchiveEntry::Kind::File; break;
        case AE_IFDIR: e.kind = ArchiveEntry::Kind::Folder; break;
        case AE_IFLNK: {
            e.kind = ArchiveEntry::Kind::Link;
            const char* target = archive_entry_symlink(entry);
            e.target = target ? target : "";
            break;
        }
        default: e.kind = ArchiveEntry::Kind::Other;
    }
    // Unknown sizes count as the cap for one entry: an archive that hides them gets no room to grow.
    e.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : kMaxEntryBytes;
    return e;
}

struct Budget {
    std::int64_t total = 0;
    std::int64_t allowance = 0;
};

// Copies one entry's data, counting what it really unpacks to against the caps.
UnpackStatus copyData(archive* in, archive* out, Budget& budget, const std::string& name) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::int64_t end = 0;
    for (;;) {
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return UnpackStatus::Ok;
        if (r != ARCHIVE_OK) return refuse(UnpackStatus::Refused, "unreadable data in " + name);
        std::int64_t reach = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
        if (reach > end) {
            budget.total += reach - end;
            end = reach;
        }
        if (end > kMaxEntryBytes) return refuse(UnpackStatus::Refused, "an entry larger than the cap: " + name);
        if (budget.total > budget.allowance)
            return refuse(UnpackStatus::Refused, "the entries unpack to more than the cap");
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
            if (archive_errno(out) == ENOSPC || archive_errno(out) == EDQUOT)
                return refuse(UnpackStatus::NoSpace, "the disk is full");
            return refuse(UnpackStatus::Refused, std::string("cannot write ") + name);
        }
    }
}
}  // namespace

std::int64_t freeBytesAt(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return -1;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

UnpackStatus unpackZip(const std::string& zip, const std::string& folder, const std::string& installFolder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return UnpackStatus::NotStarted;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UnpackStatus::NotStarted;
    // Links above the folder (a temporary directory reached through one) would count as writing through a
    // link: entries are placed under the folder's real path.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return UnpackStatus::NotStarted;
    const std::string base = std::string(real) + "/";
    std::free(real);
    struct stat zst {};
    if (::stat(zip.c_str(), &zst) != 0 || !S_ISREG(zst.st_mode))
        return refuse(UnpackStatus::Refused, "no archive");

    // The room: the folder's disk, and the installed bundle's when the swap has to copy onto another one.
    std::int64_t room = freeBytesAt(base);
    struct stat ist {};
    if (!installFolder.empty() && ::stat(installFolder.c_str(), &ist) == 0 && ist.st_dev != st.st_dev) {
        std::int64_t there = freeBytesAt(installFolder);
        if (there >= 0) room = room < 0 ? there : std::min(room, there);
    }

    // First pass: the whole list is judged before a single byte is written.
    std::vector<ArchiveEntry> entries;
    {
        Reader reader;
        if (!reader.a) return UnpackStatus::NotStarted;
        if (!openZip(reader, zip)) return refuse(UnpackStatus::Refused, "not a zip archive");
        for (;;) {
            archive_entry* entry = nullptr;
            int r = archive_read_next_header(reader.a, &entry);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) return refuse(UnpackStatus::Refused, "an unreadable entry header");
            entries.push_back(describe(entry));
            if (static_cast<std::int64_t>(entries.size()) > kMaxEntries)
                return refuse(UnpackStatus::Refused, "more than " + std::to_string(kMaxEntries) + " entries");
        }
        auto judged = judgeArchive(entries, kBundleName, static_cast<std::int64_t>(zst.st_size), room);
        switch (judged.verdict) {
            case ArchiveVerdict::Ok: break;
            case ArchiveVerdict::Refused: return refuse(UnpackStatus::Refused, judged.reason);
            case ArchiveVerdict::NoSpace: return refuse(UnpackStatus::NoSpace, judged.reason);
        }
    }

    // Second pass: writing. Each header must be the one judged (same name, kind and target), so nothing rests
    // on libarchive giving the same headers twice.
    Reader reader;
    Writer writer;
    if (!reader.a || !writer.a) return UnpackStatus::NotStarted;
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (!openZip(reader, zip)) return refuse(UnpackStatus::Refused, "not a zip archive");
    Budget budget{0, unpackAllowance(static_cast<std::int64_t>(zst.st_size))};
    std::size_t index = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return refuse(UnpackStatus::Refused, "an unreadable entry header");
        ArchiveEntry e = describe(entry);
        auto path = normalEntryPath(e.path);
        if (index >= entries.size() || !path || entries[index].path != e.path || entries[index].kind != e.kind ||
            entries[index].target != e.target)
            return refuse(UnpackStatus::Refused, "the archive changed between its two readings");
        ++index;
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        // Written by full path: extraction never depends on the process-wide working directory (so libarchive's
    // own refusal of absolute paths cannot be used; the judgement above refused them).
        archive_entry_set_pathname(entry, (base + *path).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK) {
            if (archive_errno(writer.a) == ENOSPC || archive_errno(writer.a) == EDQUOT)
                return refuse(UnpackStatus::NoSpace, "the disk is full");
            return refuse(UnpackStatus::Refused, "cannot write " + e.path);
        }
        if (e.kind == ArchiveEntry::Kind::File) {
            if (auto s = copyData(reader.a, writer.a, budget, e.path); s != UnpackStatus::Ok) return s;
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) {
            if (archive_errno(writer.a) == ENOSPC || archive_errno(writer.a) == EDQUOT)
                return refuse(UnpackStatus::NoSpace, "the disk is full");
            return refuse(UnpackStatus::Refused, "cannot finish " + e.path);
        }
    }
    if (archive_write_close(writer.a) != ARCHIVE_OK) return refuse(UnpackStatus::Refused, "cannot finish the folder");
    if (index != entries.size()) return refuse(UnpackStatus::Refused, "the archive changed between its two readings");
    return UnpackStatus::Ok;
}

}  // namespace orvell
