#pragma once
// An open key names the file the operator opened, not its path: the file's identity (device, inode and,
// where the file system keeps one, its birth time) is taken when the key is made, and every read opens the
// path again without following a link and goes on only when the opened file is that same file. A file
// renamed over it, a link swapped in, or a new file that got the old inode number reads as a file that
// cannot be opened.
//
// No descriptor is kept while a key lives: a show holds thousands of media files, every delivery attempt
// makes new keys for all of them, and keys live until the program ends, so held descriptors would run
// into the process's limit. A read already under way (a stream answering one request, a descriptor a page
// process holds) goes on reading the file it opened.
#include <cstdint>
#include <optional>
#include <string>

namespace orvell {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Tell a new file from one that got a freed inode number: the birth time (too coarse alone, a file made
    // again within one clock tick shares it) and the inode's generation; each absent where the file system
    // keeps none.
    std::optional<std::int64_t> birthSeconds;
    std::optional<std::uint32_t> birthNanoseconds;
    std::optional<std::uint32_t> generation;
    // Same device and inode, and the same birth time and generation where both sides know them.
    bool sameFile(const FileIdentity& other) const;
};

struct OpenedFile {
    std::string path;                       // where the file was when the key was made, links resolved
    std::optional<FileIdentity> identity;   // absent: nothing to read behind the key
    bool escapes = false;                   // it resolved to a place outside the folder it had to stay in
};

// The identity of what `fd` is open on; absent when it cannot be read.
std::optional<FileIdentity> identityOf(int fd);

// Binds `path` as the operator handed it: links in it are resolved once, now. With `within` set (media
// found in a show's folder: that folder as bindFile resolved it), the resolved file must lie below it, or
// nothing is bound: a link in a show folder on a shared drive cannot hand over a file from elsewhere.
OpenedFile bindFile(const std::string& path, const std::string& within = {});

// Opens the bound file for reading (O_NOFOLLOW, non-blocking, close-on-exec, no controlling terminal) and
// checks that it is still the file bound; -1 when it is gone, replaced or a link now. The caller owns the
// descriptor.
int openBound(const OpenedFile& file);

}  // namespace orvell
