#include "platform/update/exchange.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvell {

int exchangeMain(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "orvell: exchange needs two paths\n");
        return 2;
    }
    // The system call itself: glibc's wrapper needs _GNU_SOURCE in every including file.
    if (::syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
        std::fprintf(stderr, "orvell: cannot exchange %s and %s: %s\n", argv[1], argv[2], std::strerror(errno));
        return 1;
    }
    // The new names reach the disk before anything relies on them.
    std::string folder = argv[2];
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return 0;
}

}  // namespace orvell
