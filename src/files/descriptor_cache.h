#pragma once
// Descriptors of opened files that a page process holds, one per open key, while its media sources read
// them. The program hands a page process a read-only descriptor for a key it asks for; every source of
// that key in the process shares it, so many players of one file cost one descriptor, and a key nobody
// plays any more costs none. A descriptor is known by the page it was asked through: when that page goes
// away its descriptors are not handed out again (a new source asks anew, and the program decides anew)
// and each is closed once its last source is done with it.
//
// Thread-safe: sources start, read and stop on the media engine's threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

class DescriptorCache {
public:
    using Closer = std::function<void(int fd)>;
    explicit DescriptorCache(Closer close) : close_(std::move(close)) {}
    DescriptorCache(const DescriptorCache&) = delete;
    DescriptorCache& operator=(const DescriptorCache&) = delete;

    // The held descriptor of `key`, counting one more user; absent when none is held (ask the program).
    std::optional<int> acquire(const std::string& key);
    // A descriptor the program gave for `key`, asked through `page`; the caller is its first user. When
    // another source of the key was answered meanwhile, the held one is kept and `fd` closed. Returns the
    // descriptor to read.
    int adopt(const std::string& key, int fd, std::uintptr_t page);
    // One user of `fd` (as acquire or adopt returned it) is done with it; the last one closes it.
    void release(int fd);
    // The page went away: its descriptors are handed out no more and close with their last user.
    void pageGone(std::uintptr_t page);
    // Descriptors open now.
    std::size_t open() const;

private:
    struct Entry {
        int fd = -1;
        std::string key;
        std::uintptr_t page = 0;
        int users = 0;
        bool current = true;  // handed out to new sources of its key
    };
    Closer close_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace orvell
