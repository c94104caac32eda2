#include "files/read_chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace orvell {

namespace {
// Upper bound of one chunk for files whose size the file system does not tell (devices, pipes, /proc).
constexpr std::uint64_t kUnsizedLimit = 16u << 20;
}  // namespace

std::optional<std::vector<std::uint8_t>> readChunk(const OpenedFile& file, std::uint64_t offset,
                                                   std::int64_t length) {
    // Non-blocking, so a FIFO or device given as a file cannot stall the main thread.
    int fd = openBound(file);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Offsets beyond what the file system can address lie past every end: nothing to read.
    if (length > 0 && offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        std::uint64_t want = static_cast<std::uint64_t>(length);
        if (regular) {
            std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            want = offset >= size ? 0 : std::min(want, size - offset);
        } else {
            want = std::min(want, kUnsizedLimit);
        }
        if (want > 0) {
            out.resize(want);
            std::uint64_t got = 0;
            // A failed seek is ignored: the read starts where the handle stands.
            if (!regular) (void)::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
            while (got < want) {
                ssize_t n = regular ? ::pread(fd, out.data() + got, want - got, static_cast<off_t>(offset + got))
                                    : ::read(fd, out.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            out.resize(got);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace orvell
