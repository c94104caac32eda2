#include "platform/update/posix_update_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

UnpackStatus PosixUpdateMachine::unpack(const std::string& zip, const std::string& folder,
                                        const std::string& installFolder) {
    return unpackZip(zip, folder, installFolder);
}

bool PosixUpdateMachine::isBundle(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string exe = path + "/orvell";
    // The owner's execute bit as the archive gave it: the copy is checked where it is unpacked, and a
    // temporary folder mounted noexec says nothing about the bundle once it is in place.
    return ::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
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

std::string PosixUpdateMachine::resultFile() {
    gchar* path = g_build_filename(g_get_user_config_dir(), "orvell", "update-result", nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

std::vector<std::string> PosixUpdateMachine::listFolder(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(std::move(name));
        }
        ::closedir(d);
    }
    return out;
}

bool PosixUpdateMachine::processRunning(std::int64_t pid) {
    // A zombie has ended, though its id stays taken until its parent reaps it.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char line[512];
    std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    const char* close = std::strrchr(line, ')');
    return !(close && close[1] == ' ' && close[2] == 'Z');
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
