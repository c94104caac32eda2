/*
 * Fixes which documents, frames, input and posts count as the server's own. Origins are compared
 * as whole strings, with "null" standing for an opaque origin that matches no server. The frame
 * tests build on this: subframeOrigin turns a sandboxed frame into "null", and firstForeignOrigin
 * picks the first entry that is not the server's. The last two tests work on flags and numbers
 * already worked out, for input, posts and the choice of a page to ask for descriptors.
 */
#include <gtest/gtest.h>

#include "bridge/frame_trust.h"

using namespace orvell::frame_trust;

namespace {
constexpr const char* kServer = "https://cue.example";

TEST(FrameTrust, OnlyADocumentOfTheServersOriginIsTrusted) {
    struct Case {
        const char* server;
        const char* document;
        bool trusted;
    };
    const Case cases[] = {
        {kServer, "https://cue.example", true},
        {kServer, "https://cue.example:8443", false},  // another port is another origin
        {kServer, "http://cue.example", false},
        {kServer, "https://evil.example", false},
        {kServer, "https://cue.example.evil.example", false},
        {kServer, "null", false},                       // opaque: sandboxed, data:, about:blank of a foreign opener
        {kServer, "", false},
        {"", "", false},                                // no server known: nothing is the server's
        {"", "null", false},
        {"https://cue.example:8443", "https://cue.example:8443", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serverDocument(c.server, c.document), c.trusted) << c.server << " | " << c.document;
}

TEST(FrameTrust, ASandboxedFrameIsOpaqueWhateverItsDocument) {
    // The sandbox flag outranks the address: even a document loaded from the server loses its
    // origin there.
    EXPECT_EQ(subframeOrigin(kServer, true), "null");
    EXPECT_EQ(subframeOrigin("https://evil.example", true), "null");
    EXPECT_EQ(subframeOrigin(kServer, false), kServer);
    EXPECT_EQ(subframeOrigin("null", false), "null");
}

TEST(FrameTrust, TheFirstForeignFrameIsReported) {
    struct Case {
        std::vector<std::string> frames;
        std::string foreign;
    };
    // An empty result means no foreign frame. Order matters: with "null" ahead of the ads origin
    // "null" is reported, and in the row above it the ads origin is, because it comes first.
    const Case cases[] = {
        {{}, ""},
        {{kServer, kServer}, ""},
        {{kServer, "https://ads.example", "null"}, "https://ads.example"},
        {{"null", "https://ads.example"}, "null"},  // a sandboxed frame of the server counts as foreign
        {{kServer, "https://cue.example:1"}, "https://cue.example:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(firstForeignOrigin(kServer, c.frames), c.foreign);
    // Without a server origin every frame is foreign.
    EXPECT_EQ(firstForeignOrigin("", {kServer}), kServer);
}

TEST(FrameTrust, InputAndPostsCountOnlyForTheTrustedDocumentItself) {
    EXPECT_TRUE(inputInServer(true, true));
    EXPECT_FALSE(inputInServer(false, true));   // a click in a frame inside the server page
    EXPECT_FALSE(inputInServer(true, false));   // the main frame shows a foreign document
    EXPECT_FALSE(inputInServer(false, false));

    // A post counts only when the flag is true and both numbers agree; 5 against 4 fails although
    // the document is trusted.
    EXPECT_TRUE(postCounts(true, 4, 4));
    EXPECT_FALSE(postCounts(true, 5, 4));       // a function the old document kept
    EXPECT_FALSE(postCounts(false, 4, 4));
    EXPECT_FALSE(postCounts(false, 5, 4));
}

TEST(FrameTrust, DescriptorsAreAskedOnlyWhileEveryPageWithADocumentIsTheServers) {
    struct Case {
        const char* name;
        // Going by the rows, each entry holds a document count (0 for no document yet), whether
        // the page is the server's, and whether a foreign frame is inside.
        std::vector<PageView> pages;
        // An index into pages, not a count: a page without a document is passed over but keeps its
        // place, so the second entry is 1. One foreign page or frame among the pages with
        // documents gives nullopt, wherever it stands.
        std::optional<std::size_t> page;
    };
    const Case cases[] = {
        {"no page", {}, std::nullopt},
        {"no document yet", {{0, false, false}}, std::nullopt},
        {"one server page", {{1, true, false}}, 0},
        {"the first with a document", {{0, false, false}, {3, true, false}, {2, true, false}}, 1},
        {"a foreign page beside", {{1, true, false}, {1, false, false}}, std::nullopt},
        {"a foreign page first", {{1, false, false}, {1, true, false}}, std::nullopt},
        {"a foreign frame inside", {{1, true, false}, {2, true, true}}, std::nullopt},
        {"pages without a document do not count", {{1, true, false}, {0, false, true}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(descriptorPage(c.pages), c.page) << c.name;
}

}  // namespace
