/*
 * These tests feed manifest texts to the part of updating that only decides, so they need no
 * network, window or clock. A body first has to pass as a manifest with a build, a name and notes.
 * The check then weighs that build against the running one, build 14 called 1.4, and against a
 * build that failed before. The outcome is an offer, an alert or nothing, together with the texts
 * the operator reads. Each test stands alone and most are tables, where the printed label or body
 * tells which row failed.
 */
#include <gtest/gtest.h>

#include "update/update_check.h"

using namespace orvell;

// A build that is missing or not a number reads as 0, so such a manifest cannot outrank a running
// build above 0. Numbers outside the 64-bit range stop at its ends.
TEST(UpdateManifest, ReadsBuildNameAndNotesWithDefaults) {
    struct Case { const char* body; std::int64_t build; const char* name; const char* notes; };
    const Case cases[] = {
        {R"({"build":15,"name":"1.5","notes":"고침"})", 15, "1.5", "고침"},
        {R"({"build":"15","name":"1.5"})", 0, "1.5", ""},          // a string is not a number
        {R"({"build":15.9})", 15, "?", ""},                        // cut toward zero
        {R"({"build":-15.9})", -15, "?", ""},
        {R"({"build":-3})", -3, "?", ""},
        {R"({"build":1e300})", INT64_MAX, "?", ""},                // saturates, never wraps
        {R"({"build":-1e300})", INT64_MIN, "?", ""},
        {R"({"build":18446744073709551615})", INT64_MAX, "?", ""},
        {R"({"build":true,"name":15,"notes":null})", 0, "?", ""},  // other types take the defaults
        {R"({})", 0, "?", ""},
        {R"({"build":16,"extra":[1,2]})", 16, "?", ""},
    };
    for (const auto& c : cases) {
        // The assert ends the test on an empty result, because the lines below dereference it.
        auto m = parseManifest(std::string(c.body));
        ASSERT_TRUE(m) << c.body;
        EXPECT_EQ(m->build, c.build) << c.body;
        EXPECT_EQ(m->name, c.name) << c.body;
        EXPECT_EQ(m->notes, c.notes) << c.body;
    }
}

TEST(UpdateManifest, OnlyAnObjectIsAManifest) {
    // Three kinds of non-manifest are mixed here: no body at all, valid JSON that is not an object
    // (15, null, a list), and text that is not valid JSON, such as a cut-off object or a byte that
    // is not UTF-8.
    const std::optional<std::string> bodies[] = {std::nullopt, "", "[1,2]", "15", "\"x\"", "null", "{\"build\":",
                                                 "<html>502</html>", std::string("{\"name\":\"\xff\"}")};
    for (const auto& b : bodies) EXPECT_FALSE(parseManifest(b)) << b.value_or("<none>");
}

TEST(UpdateCheck, DecidesWhatTheOperatorSees) {
    using K = CheckOutcome::Kind;
    const std::string current = "지금 판 1.4 (14) 이 가장 새 판이에요.";
    // The newline at the end belongs to the text: a transport error is appended straight after it
    // and so gets its own line. Without an error the newline stays.
    const std::string failed = "사이트에 연결하지 못했어요. 인터넷을 확인해 주세요.\n";
    struct Case {
        const char* what;
        std::optional<std::string> body;
        std::optional<std::string> error;
        bool quiet;
        K kind;
        std::string message, informative;
    };
    // Only a strictly greater build is offered: 14.99 is cut to 14 and "99" in quotes counts as 0,
    // so neither beats 14. The quiet flag silences the alerts but not an offer.
    const Case cases[] = {
        {"newer, loud", R"({"build":15,"name":"1.5"})", {}, false, K::Offer, "새 판 1.5 이 있어요 (지금 1.4)",
         "\n\n[지금 업데이트] 를 누르면 받아서 바꿔 깔고 Orvell를 다시 켜요. 공연 중이면 나중에 해 주세요."},
        {"newer, quiet: offered too", R"({"build":15,"name":"1.5","notes":"큐 고침"})", {}, true, K::Offer,
         "새 판 1.5 이 있어요 (지금 1.4)",
         "큐 고침\n\n[지금 업데이트] 를 누르면 받아서 바꿔 깔고 Orvell를 다시 켜요. 공연 중이면 나중에 해 주세요."},
        {"no name", R"({"build":15})", {}, false, K::Offer, "새 판 ? 이 있어요 (지금 1.4)",
         "\n\n[지금 업데이트] 를 누르면 받아서 바꿔 깔고 Orvell를 다시 켜요. 공연 중이면 나중에 해 주세요."},
        {"equal, loud", R"({"build":14})", {}, false, K::Alert, "최신 판이에요", current},
        {"equal, quiet", R"({"build":14})", {}, true, K::Nothing, "", ""},
        {"string build", R"({"build":"99"})", {}, false, K::Alert, "최신 판이에요", current},
        {"fraction just above", R"({"build":14.99})", {}, false, K::Alert, "최신 판이에요", current},
        {"older", R"({"build":-20,"name":"x"})", {}, false, K::Alert, "최신 판이에요", current},
        {"array, loud", "[1]", {}, false, K::Alert, "업데이트 확인 실패", failed},
        {"array, quiet", "[1]", {}, true, K::Nothing, "", ""},
        {"transport error, loud", {}, "Could not connect: Connection refused", false, K::Alert, "업데이트 확인 실패",
         failed + "Could not connect: Connection refused"},
        {"transport error, quiet", {}, "Could not connect", true, K::Nothing, "", ""},
        {"no body, no error", {}, {}, false, K::Alert, "업데이트 확인 실패", failed},
    };
    for (const auto& c : cases) {
        auto out = decideCheck(c.body, c.error, c.quiet, 14, "1.4");
        EXPECT_EQ(out.kind, c.kind) << c.what;
        EXPECT_EQ(out.message, c.message) << c.what;
        EXPECT_EQ(out.informative, c.informative) << c.what;
        // The order of the buttons matters as well as their text, since the answer to an offer is
        // a button's index and 0 starts the install.
        if (c.kind == K::Offer) {
            EXPECT_EQ(out.buttons, (std::vector<std::string>{"지금 업데이트", "나중에"})) << c.what;
        }
    }
}

// Both bodies are well-formed and announce build 15, so their size alone decides between a failed
// check and an offer.
TEST(UpdateCheck, AManifestPastItsLimitIsNone) {
    std::string padded = R"({"build":15,"name":"1.5","notes":")";
    padded += std::string(kMaxManifestBytes, 'x') + "\"}";
    auto loud = decideCheck(padded, std::nullopt, false, 14, "1.4");
    EXPECT_EQ(loud.kind, CheckOutcome::Kind::Alert);
    EXPECT_EQ(loud.message, "업데이트 확인 실패");
    EXPECT_EQ(loud.informative, "사이트에 연결하지 못했어요. 인터넷을 확인해 주세요.\n");
    EXPECT_EQ(decideCheck(padded, std::nullopt, true, 14, "1.4").kind, CheckOutcome::Kind::Nothing);
    std::string fits = R"({"build":15,"notes":")";
    // The 2 leaves room for the closing quote and brace, which makes the body exactly as long as
    // the limit. The limit itself is still accepted.
    fits += std::string(kMaxManifestBytes - fits.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), kMaxManifestBytes);
    auto offer = decideCheck(fits, std::nullopt, true, 14, "1.4");
    EXPECT_EQ(offer.kind, CheckOutcome::Kind::Offer);
    EXPECT_EQ(offer.build, 15);
}

TEST(UpdateCheck, NotesAreCutToWhatAnOfferCanShow) {
    std::string lines200, line13;
    // The last line gets no newline, so 200 lines hold 199 of them. The twelve-line text below is
    // built the same way and therefore equals what remains after the cut.
    for (int i = 1; i <= 200; ++i) lines200 += "줄 " + std::to_string(i) + (i < 200 ? "\n" : "");
    std::string first12;
    for (int i = 1; i <= 12; ++i) first12 += "줄 " + std::to_string(i) + (i < 12 ? "\n" : "");
    struct Case { const char* what; std::string notes; std::string shown; };
    const Case cases[] = {
        {"short", "큐 목록 고침", "큐 목록 고침"},
        {"twelve lines stay", first12, first12},
        {"200 lines: the first twelve", lines200, first12 + "…"},
        {"600 characters stay", std::string(600, 'a'), std::string(600, 'a')},
        {"601 characters", std::string(601, 'a'), std::string(600, 'a') + "…"},
        // Counted in characters: a Hangul syllable is three bytes and is never split.
        {"601 syllables", [] { std::string s; for (int i = 0; i < 601; ++i) s += "가"; return s; }(),
         [] { std::string s; for (int i = 0; i < 600; ++i) s += "가"; return s + "…"; }()},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shortNotes(c.notes), c.shown) << c.what;
    auto offer = decideCheck(R"({"build":15,"notes":")" + std::string(2000, 'n') + "\"}", std::nullopt, false, 14, "1.4");
    // A search backwards from position 0 can match only at the start, so this checks that the
    // offer begins with 600 characters, the ellipsis, a blank line and the button hint.
    EXPECT_EQ(offer.informative.rfind(std::string(600, 'n') + "…\n\n[지금 업데이트]", 0), 0u);
}

TEST(UpdateCheck, AFailedBuildIsNotOfferedQuietly) {
    using K = CheckOutcome::Kind;
    // The failed build is held back only from a quiet check and only when the manifest names that
    // same build. Build 1000 is offered after 999 failed, and a loud check offers 999 again.
    struct Case { std::int64_t manifest; bool quiet; std::optional<std::int64_t> failed; K kind; };
    const Case cases[] = {
        {999, true, 999, K::Nothing}, {999, false, 999, K::Offer}, {1000, true, 999, K::Offer},
        {999, true, std::nullopt, K::Offer}, {14, false, 999, K::Alert},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideCheck(R"({"build":)" + std::to_string(c.manifest) + "}", std::nullopt, c.quiet, 14, "1.4",
                              c.failed).kind, c.kind)
            << c.manifest << " quiet " << c.quiet;
}
