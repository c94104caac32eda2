#include "platform/update/posix_update_machine.h"

#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/archive/zip_unpack.h"
#include "platform/spawn/spawn.h"
#include "update/minisign.h"

namespace orvell {

std::string PosixUpdateMachine::tempDirectory() { return g_get_tmp_dir(); }

std::int64_t PosixUpdateMachine::processId() { return static_cast<std::int64_t>(::getpid()); }

void PosixUpdateMachine::removeTree(const std::string& path) {
    // Depth first, never following a link: a link in the tree is removed, not what it points to.
    ::nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) noexcept -> int {
            ::remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool PosixUpdateMachine::makePrivateFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

UnpackStatus PosixUpdateMachine::unpack(const std::string& zip, const std::string& folder) {
    return unpackZip(zip, folder);
}

bool PosixUpdateMachine::isBundle(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string exe = path + "/orvell";
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 0111) != 0 && ::access(exe.c_str(), X_OK) == 0;
}

bool PosixUpdateMachine::writable(const std::string& folder) {
    if (::access(folder.c_str(), W_OK) != 0) return false;
    // Permission bits are not the whole story (read-only mounts, the superuser): try it.
    std::string probe = folder + "/.orvell-write-XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool PosixUpdateMachine::verifySignature(const std::string& file, const std::string& signature,
                                         const std::string& publicKey) {
    return minisign::verifyFile(file, signature, publicKey);
}

bool PosixUpdateMachine::startDetached(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment) {
    return spawnDetached(argv, environment);
}

void PosixUpdateMachine::runInBackground(std::function<void()> task) {
    std::thread([task = std::move(task)]() noexcept {
        try {
            task();
        } catch (...) {
        }
    }).detach();
}

}  // namespace orvell
