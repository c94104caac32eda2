/*
 * Table-driven checks of the address and range helpers: a key becomes a streaming address and is
 * read back from one, a local file URI becomes a path, a file name picks a content type, and a
 * range header with a file size becomes a response plan. Each test walks its table with one loop
 * and prints the row's input when a check fails. The inputs are plain strings and sizes, so no row
 * depends on another or on a file being present.
 */
#include <gtest/gtest.h>

#include "files/file_address.h"

using namespace orvell;

// Reading back ignores the case of the scheme and drops the query and fragment, so "?x=1#t=2"
// still gives AB-1. An empty key, a second path segment or a missing "open/" gives no key.
TEST(FileAddress, KeysComeOnlyFromTheStreamingForm) {
    EXPECT_EQ(fileAddress("AB-1"), "orvell-file://open/AB-1");
    struct Case {
        const char* uri;
        std::optional<std::string> key;
    } cases[] = {
        {"orvell-file://open/AB-1", "AB-1"},
        {"ORVELL-FILE://open/AB-1", "AB-1"},
        {"orvell-file://open/AB-1?x=1#t=2", "AB-1"},
        {"orvell-file://open/", std::nullopt},
        {"orvell-file://open/a/b", std::nullopt},
        {"orvell-file://open", std::nullopt},
        {"orvell-file:AB-1", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(keyFromAddress(c.uri), c.key) << c.uri;
}

// The host must be empty or localhost. Escapes are decoded as bytes, so %2F turns into a real
// slash and the Korean name comes out as UTF-8. One bad escape or an encoded NUL refuses the whole
// URI.
TEST(FileAddress, LocalFileUris) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///shows/gala.cue", "/shows/gala.cue"},
        {"FILE:///a", "/a"},
        {"file://localhost/a%20b", "/a b"},
        {"file:///%EA%B3%B5%EC%97%B0.cue", "/공연.cue"},
        {"file:///a%2Fb", "/a/b"},
        {"file://server/share/a", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"file:///a%4", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:relative", std::nullopt},
        {"https://host/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pathFromFileUri(c.uri), c.path) << c.uri;
}

TEST(FileAddress, ContentTypes) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {{"a.mp3", "audio/mpeg"}, {"A.MP4", "video/mp4"},     {"x/y.webm", "video/webm"},
                 {"p.JPG", "image/jpeg"}, {"s.cue", "application/octet-stream"}, {"noext", "application/octet-stream"},
                 {".wav", "application/octet-stream"}, {"c.mov", "video/quicktime"}};
    for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.type) << c.name;
}

// An end past the file is cut to its last byte: "bytes=900-5000" of 1000 gives offset 900 and
// length 100. A well-formed range that selects nothing gets 416, while a header that can't be used
// as one range, overflow included, gets the whole file with 200.
TEST(FileAddress, Ranges) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        int status;
        std::uint64_t offset, length;
        const char* contentRange;
    } cases[] = {
        {std::nullopt, 1000, 200, 0, 1000, ""},
        {"bytes=0-99", 1000, 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=100-", 1000, 206, 100, 900, "bytes 100-999/1000"},
        {"bytes=-10", 1000, 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 1000, 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=900-5000", 1000, 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=999-999", 1000, 206, 999, 1, "bytes 999-999/1000"},
        {"Bytes=5-6", 1000, 206, 5, 2, "bytes 5-6/1000"},
        {"bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
        {"bytes=0-", 0, 416, 0, 0, "bytes */0"},
        {"bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
        {"bytes=5-2", 1000, 200, 0, 1000, ""},
        {"bytes=0-1,5-6", 1000, 200, 0, 1000, ""},
        {"items=0-1", 1000, 200, 0, 1000, ""},
        {"bytes=a-b", 1000, 200, 0, 1000, ""},
        {"bytes=99999999999999999999-", 1000, 200, 0, 1000, ""},
        {"bytes=0-209715199", 209715200, 206, 0, 209715200, "bytes 0-209715199/209715200"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        // The view borrows the text held in the table row, which outlives the call.
        if (c.header) h = *c.header;
        RangePlan p = planRange(h, c.size);
        std::string label = c.header.value_or("(none)");
        EXPECT_EQ(p.status, c.status) << label;
        EXPECT_EQ(p.offset, c.offset) << label;
        EXPECT_EQ(p.length, c.length) << label;
        EXPECT_EQ(p.contentRange, c.contentRange) << label;
    }
}
