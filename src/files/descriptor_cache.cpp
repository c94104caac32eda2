/*
 * Shares one counted descriptor among the users of a key. A source first tries acquire, passes a
 * newly obtained descriptor to adopt when that finds nothing, and calls release once for each
 * successful call. The mutex guards the entries, while the closer runs after it is unlocked.
 */
#include "files/descriptor_cache.h"

#include <algorithm>

namespace orvell {

std::optional<int> DescriptorCache::acquire(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
        if (e.current && e.key == key) {
            e.users += 1;
            return e.fd;
        }
    return std::nullopt;
}

int DescriptorCache::adopt(const std::string& key, int fd, std::uintptr_t page) {
    std::unique_lock lock(mutex_);
    for (auto& e : entries_)
        if (e.current && e.key == key) {
            e.users += 1;
            int held = e.fd;
            lock.unlock();
            if (fd != held) close_(fd);
            return held;
        }
    // An entry retired by pageGone may still hold the same key, so two entries can share a key but
    // only one is current.
    entries_.push_back(Entry{fd, key, page, 1, true});
    return fd;
}

void DescriptorCache::release(int fd) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
    if (it == entries_.end()) return;
    if (--it->users > 0) return;
    // Erasing before closing matters: once closed, the number may be reused and adopted again, and
    // two entries would then match it.
    entries_.erase(it);
    lock.unlock();
    close_(fd);
}

void DescriptorCache::pageGone(std::uintptr_t page) {
    std::vector<int> unused;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_)
            if (e.page == page) e.current = false;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->current && it->users <= 0) {
                unused.push_back(it->fd);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int fd : unused) close_(fd);
}

std::size_t DescriptorCache::open() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace orvell
