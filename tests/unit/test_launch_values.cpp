/*
 * Checks how a host, an optional JSON text and two update paths become the values the program
 * starts with. The build number goes through a strict text parser that yields 0 for what it can't
 * take, and the JSON reader falls back to a default for each value separately.
 */
#include <gtest/gtest.h>

#include "app/launch_values.h"

using namespace orvell;

// One sign at most, then ASCII digits to the end of the text. Values outside 64 bits give 0
// instead of being clamped, so INT64_MAX parses but one more does not.
TEST(LaunchValues, BuildParsesStrictDecimal) {
    struct Case { const char* text; std::int64_t want; };
    const Case cases[] = {
        {"42", 42}, {"+42", 42}, {"-3", -3}, {"0", 0}, {"007", 7},
        {"4.2", 0}, {"42a", 0}, {" 42", 0}, {"42 ", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"+-1", 0}, {"++1", 0},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0}, {"-9223372036854775809", 0}, {"99999999999999999999", 0},
        {"１２", 0},  // full-width digits are not decimal digits here
    };
    for (const auto& c : cases) EXPECT_EQ(parseBuild(c.text), c.want) << "'" << c.text << "'";
}

TEST(LaunchValues, ReadsBundleInfoWithDefaults) {
    struct Case { std::optional<std::string> info; std::string version; std::int64_t build; };
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":"2.4.1","CFBundleVersion":"318"})", "2.4.1", 318},
        {R"({"CFBundleVersion":"42"})", "1.0", 42},                  // missing version
        {R"({"CFBundleShortVersionString":2.4,"CFBundleVersion":42})", "1.0", 0},  // numbers, not text
        {R"({"CFBundleShortVersionString":"3","CFBundleVersion":"4.2"})", "3", 0},
        {R"([1,2])", "1.0", 0},                                      // not a dictionary
        {"not json", "1.0", 0},
        {std::nullopt, "1.0", 0},                                    // no Info.json at all
    };
    // A usable version survives a bad build: "3" with "4.2" gives "3" and 0.
    for (const auto& c : cases) {
        auto v = makeLaunchValues("cue.example", c.info, "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
        EXPECT_EQ(v.VERSION, c.version) << c.info.value_or("<none>");
        EXPECT_EQ(v.BUILD, c.build) << c.info.value_or("<none>");
    }
}

// The port is part of the host text and must reach all three URLs.
TEST(LaunchValues, UrlsShareTheHost) {
    auto v = makeLaunchValues("localhost:8443", std::nullopt, "/cue/ondix-linux.json", "/cue/ondix-linux.zip");
    EXPECT_EQ(v.HOST, "localhost:8443");
    EXPECT_EQ(v.START, "https://localhost:8443/cue/");
    EXPECT_EQ(v.UPDATE_JSON, "https://localhost:8443/cue/ondix-linux.json");
    EXPECT_EQ(v.UPDATE_ZIP, "https://localhost:8443/cue/ondix-linux.zip");
}
