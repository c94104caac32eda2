#include <gtest/gtest.h>

#include <vector>

#include "files/descriptor_cache.h"
#include "files/open_keys.h"

using namespace orvell;

namespace {
struct Closed {
    std::vector<int> fds;
    DescriptorCache::Closer closer() {
        return [this](int fd) { fds.push_back(fd); };
    }
};
constexpr std::uintptr_t kPageA = 1, kPageB = 2;
}  // namespace

TEST(DescriptorCache, SourcesOfOneKeyShareOneDescriptorWhileAnyUsesIt) {
    Closed closed;
    DescriptorCache cache(closed.closer());
    EXPECT_EQ(cache.acquire("K"), std::nullopt);  // nothing held: the first source asks the program
    EXPECT_EQ(cache.adopt("K", 10, kPageA), 10);
    EXPECT_EQ(cache.acquire("K"), 10);
    // A second answer for the key that raced the first is closed; the held one serves.
    EXPECT_EQ(cache.adopt("K", 11, kPageA), 10);
    EXPECT_EQ(closed.fds, std::vector<int>{11});
    EXPECT_EQ(cache.adopt("L", 20, kPageA), 20);
    EXPECT_EQ(cache.open(), 2u);
    cache.release(10);
    cache.release(10);
    EXPECT_EQ(closed.fds, std::vector<int>{11});
    cache.release(10);  // the last user of K
    EXPECT_EQ(closed.fds, (std::vector<int>{11, 10}));
    EXPECT_EQ(cache.acquire("K"), std::nullopt);
    cache.release(99);  // unknown: ignored
    EXPECT_EQ(cache.open(), 1u);
}

TEST(DescriptorCache, APageThatGoesIsAskedThroughNoMore) {
    Closed closed;
    DescriptorCache cache(closed.closer());
    cache.adopt("K", 10, kPageA);
    cache.adopt("L", 20, kPageA);
    cache.release(20);  // L unused: closed at once
    cache.adopt("M", 30, kPageB);
    closed.fds.clear();
    cache.pageGone(kPageA);
    EXPECT_TRUE(closed.fds.empty());
    // K still plays, but a new source of K asks the program again.
    EXPECT_EQ(cache.acquire("K"), std::nullopt);
    EXPECT_EQ(cache.adopt("K", 11, kPageB), 11);
    EXPECT_EQ(cache.acquire("M"), 30);
    cache.release(10);
    EXPECT_EQ(closed.fds, std::vector<int>{10});
    EXPECT_EQ(cache.open(), 2u);
}

TEST(DescriptorAnswer, OnlyOpenKeysToAViewShowingAServerPage) {
    OpenKeys keys;
    keys.put("K1", "/shows/a.mp4");
    struct Case {
        const char* key;
        bool serverPage;
        std::optional<std::string> path;
    } cases[] = {
        {"K1", true, "/shows/a.mp4"},
        {"K1", false, std::nullopt},
        {"K2", true, std::nullopt},
        {"", true, std::nullopt},
        {"/shows/a.mp4", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(descriptorPathFor(keys, c.key, c.serverPage), c.path) << c.key << " " << c.serverPage;
}
