/*
 * Turns a path into a resolved path plus the identity of what lies there, and later reopens it
 * only if that identity still matches. Binding resolves links once and reads the identity through
 * a descriptor or, failing that, from the path itself. Reopening takes the identity from the new
 * descriptor, so a rename between opening and checking cannot change which file was checked.
 */
#include "files/opened_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvell {

namespace {
std::optional<std::string> resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out = real;
    std::free(real);
    return out;
}

std::optional<FileIdentity> identityAt(int dirfd, const char* path, int flags) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    FileIdentity id;
    // Major number in the high half, minor in the low: device 8:1 gives 0x800000001.
    id.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.inode = sx.stx_ino;
    // statx succeeds even where no birth time is kept; the mask tells whether the field was
    // filled.
    if (sx.stx_mask & STATX_BTIME) {
        id.birthSeconds = sx.stx_btime.tv_sec;
        id.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    return id;
}
}  // namespace

bool FileIdentity::sameFile(const FileIdentity& other) const {
    if (device != other.device || inode != other.inode) return false;
    if (birthSeconds && other.birthSeconds &&
        (*birthSeconds != *other.birthSeconds || birthNanoseconds != other.birthNanoseconds))
        return false;
    if (generation && other.generation && *generation != *other.generation) return false;
    return true;
}

std::optional<FileIdentity> identityOf(int fd) {
    auto id = identityAt(fd, "", AT_EMPTY_PATH);
    int generation = 0;
    // A failed ioctl costs only the generation; the rest of the identity stands.
    if (id && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id->generation = static_cast<std::uint32_t>(generation);
    return id;
}

OpenedFile bindFile(const std::string& path, const std::string& within) {
    auto real = resolved(path);
    if (!real) return {path, std::nullopt};
    if (!within.empty()) {
        // The trailing slash keeps siblings out: within "/show", the prefix "/show/" rejects
        // "/show2/a.wav". The root already ends in one.
        std::string prefix = within == "/" ? "/" : within + "/";
        if (real->compare(0, prefix.size(), prefix) != 0) return {path, std::nullopt, true};
    }
    // Of the resolved path without following anything: a link swapped in between the two steps binds the
    // link itself, which no read opens. A regular file is opened (never a device, whose opening may act) so
    // that its generation counts too.
    struct stat st {};
    if (::lstat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (fd >= 0) {
            auto id = identityOf(fd);
            ::close(fd);
            return {*real, id};
        }
    }
    return {*real, identityAt(AT_FDCWD, real->c_str(), AT_SYMLINK_NOFOLLOW)};
}

int openBound(const OpenedFile& file) {
    if (!file.identity || file.path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return -1;
    auto now = identityOf(fd);
    if (!now || !now->sameFile(*file.identity)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = ESTALE;
        return -1;
    }
    return fd;
}

}  // namespace orvell
