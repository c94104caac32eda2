/*
 * Checks two repairs that make foreign text fit for JSON: one works on raw UTF-8 bytes, the other
 * on surrogate escapes inside JSON text. Each result is compared with the wanted text and then
 * given to the JSON library, which must accept it. Text that is already valid has to come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/text_repair.h"

using namespace orvell;

TEST(TextRepair, InvalidUtf8BecomesReplacementCharacters) {
    // The UTF-8 form of U+FFFD. Each bad byte gets one of its own, so a character cut after two
    // bytes gives two.
    const std::string r = "\xEF\xBF\xBD";
    struct Case { const char* name; std::string in, want; };
    const Case cases[] = {
        {"plain and Korean text stay", "Keys 건반 🎹", "Keys 건반 🎹"},
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"character cut at the end (32-byte card field)", "USB \xEC\x9D", "USB " + r + r},
        {"cut in the middle", "\xEC\x9Dz", r + r + "z"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"encoded surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"bytes that never start anything", "\xFF\xFE", r + r},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        std::string got = repairUtf8(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        // dump() throws on invalid UTF-8 by default.
        EXPECT_NO_THROW((void)nlohmann::json(got).dump()) << c.name;
    }
}

TEST(TextRepair, LoneSurrogateEscapesInJson) {
    struct Case { const char* name; std::string in, want; };
    const Case cases[] = {
        {"a pair stays", R"({"t":"\ud83c\udfb9"})", R"({"t":"\ud83c\udfb9"})"},
        {"high alone at the end of a string", R"({"t":"ab\ud83c"})", R"({"t":"ab\uFFFD"})"},
        {"high followed by text", R"({"t":"\uD83Cx"})", R"({"t":"\uFFFDx"})"},
        {"low alone", R"({"t":"\udfb9"})", R"({"t":"\uFFFD"})"},
        {"two highs", R"({"t":"\ud83c\ud83c\udfb9"})", R"({"t":"\uFFFD\ud83c\udfb9"})"},
        {"high then another escape", R"({"t":"\ud83c\n"})", R"({"t":"\uFFFD\n"})"},
        {"escaped backslash before u is not an escape", R"({"t":"\\ud83c"})", R"({"t":"\\ud83c"})"},
        {"ordinary escapes stay", R"({"t":"\u00e9\"\\"})", R"({"t":"\u00e9\"\\"})"},
        {"in a key too", R"({"\ud800":1})", R"({"\uFFFD":1})"},
    };
    for (const auto& c : cases) {
        std::string got = repairJsonText(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_FALSE(nlohmann::json::parse(got, nullptr, false).is_discarded()) << c.name;
    }
}
