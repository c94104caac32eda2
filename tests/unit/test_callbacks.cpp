#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bridge/base64.h"
#include "bridge/callbacks.h"

using namespace orvell;
using nlohmann::json;

TEST(Callbacks, TextsOfTheTable) {
    EXPECT_EQ(*replyCall(-3, {{"result", true}}), "window.__macNet&&__macNet._res(-3,{\"result\":true})");
    EXPECT_EQ(udpCall("10.0.0.5", 53, "AQI="), "window.__macNet&&__macNet._udp('10.0.0.5',53,'AQI=')");
    EXPECT_EQ(*midiListCall(json::array()), "window.__macMidi&&__macMidi._list([])");
    EXPECT_EQ(midiInCall("i42", {144, 60, 100}, 1700000000123),
              "window.__macMidi&&__macMidi._in('i42',[144, 60, 100],1700000000123)");
    EXPECT_EQ(midiInCall("i-7", {}, -5), "window.__macMidi&&__macMidi._in('i-7',[],-5)");
    EXPECT_EQ(artCall("127.0.0.1", "QXJ0"), "window.__macNet&&__macNet._art&&__macNet._art('127.0.0.1','QXJ0')");
    EXPECT_EQ(pcmCall("mic-1", "AAAA"), "window.__macAudio&&__macAudio._pcm('mic-1','AAAA')");
    // Unlike the guarded calls above, this one gives an explicit false when the page has no
    // handler, so its result is a plain boolean in that case.
    EXPECT_EQ(*openCall(json::array()), "window.__macOpen ? window.__macOpen([]) : false");
    EXPECT_EQ(menuRunCall("go.next"), "window.__macMenuRun&&__macMenuRun('go.next')");
    EXPECT_STREQ(closeCall(), "window.close()");
    EXPECT_EQ(selfTestBody("return 2;"),
              "try { const r = await (async () => {\nreturn 2;\n})(); return JSON.stringify(r); } "
              "catch (e) { return 'ERR ' + e; }");
}

TEST(Callbacks, ChunkReplyIsTheReplyOfItsValue) {
    // 9007199254740993 is 2^53 + 1, which a double can't hold: an id that passed through one would
    // print as ...992.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{7}, std::int64_t{-3}, std::int64_t{9007199254740993}})
        for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{}, {1}, {1, 2}, {0xff, 0xfe, 0xfd},
                                                 {0xfb, 0xff, 0xbf, 0x00, 0x10}})
            EXPECT_EQ(chunkReplyCall(id, bytes), *replyCall(id, {{"b64", base64Encode(bytes)}})) << id;
}

TEST(Callbacks, JsonIsCompactWithNonAsciiAsItStands) {
    // The object is written name first, but the expected text has list first, since nlohmann's
    // default object type keeps its keys sorted.
    json result = {{"result", {{"name", "공연 ✓"}, {"list", {1, 2.5, "a\"b"}}}}};
    EXPECT_EQ(*replyCall(7, result),
              "window.__macNet&&__macNet._res(7,{\"result\":{\"list\":[1,2.5,\"a\\\"b\"],\"name\":\"공연 ✓\"}})");
    // A value that cannot be serialised means no call at all.
    EXPECT_FALSE(replyCall(1, {{"result", std::string("\xff\xfe")}}));
    EXPECT_FALSE(openCall(json::array({std::string("bad\xc3")})));
}

TEST(Callbacks, PageSuppliedKeysAreEscapedOrdinaryOnesUnchanged) {
    struct Case { const char* in; const char* out; };
    // An unescaped quote would end the literal and let the rest of the key run as script. U+2028
    // and U+2029 count as line ends in older JavaScript, where they would break the literal.
    const Case cases[] = {
        {"show-a_1", "show-a_1"},
        {"공연", "공연"},
        {"it's", "it\\'s"},
        {"a\\b", "a\\\\b"},
        {"x\ny\rz", "x\\ny\\rz"},
        {"');alert(1);('", "\\');alert(1);(\\'"},
        {"l\xe2\x80\xa8s\xe2\x80\xa9", "l\\u2028s\\u2029"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menuRunCall(c.in), std::string("window.__macMenuRun&&__macMenuRun('") + c.out + "')");
        EXPECT_EQ(pcmCall(c.in, "AA=="), std::string("window.__macAudio&&__macAudio._pcm('") + c.out + "','AA==')");
    }
}

namespace {
// What a script engine makes of the characters between the quotes of a single-quoted string literal in
// sloppy mode, for the escapes the program writes and the legacy octal ones a careless escape turns into.
std::string decodeScriptString(const std::string& text) {
    std::string out;
    auto hex = [&](std::size_t at, std::size_t n) { return std::stoul(text.substr(at, n), nullptr, 16); };
    auto utf8 = [&](unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' || c == '\n' || c == '\r') throw std::runtime_error("ends the literal or the line");
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = text.at(++i);
        if (e >= '0' && e <= '7') {
            // \0 alone is NUL; followed by a digit, or any other digit, it is an octal escape of up to three.
            std::size_t n = 1;
            unsigned long value = static_cast<unsigned long>(e - '0');
            while (n < (e <= '3' ? 3u : 2u) && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
                value = value * 8 + static_cast<unsigned long>(text[++i] - '0');
                ++n;
            }
            utf8(value);
        } else if (e == 'x') {
            utf8(hex(i + 1, 2));
            i += 2;
        } else if (e == 'u') {
            utf8(hex(i + 1, 4));
            i += 4;
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            out += '\r';
        } else {
            out += e;  // \\, \' and the rest stand for themselves
        }
    }
    return out;
}
}  // namespace

// Every character the program escapes, followed by whatever may come next in a key or command id: the page
// gets exactly the text it gave, and two different texts never become one.
TEST(Callbacks, EscapesStayWhatTheyStandForWhateverFollows) {
    const std::string specials[] = {std::string(1, '\0'), "\\", "'", "\n", "\r", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    const std::string followers[] = {"", "0", "1", "7", "8", "12", "377", "x41", "u0041", "a", "\\", std::string(1, '\0')};
    for (const auto& special : specials)
        for (const auto& follower : followers)
            for (const auto& before : {std::string(), std::string("nul")}) {
                std::string value = before + special + follower;
                std::string content = jsStringContent(value);
                EXPECT_EQ(decodeScriptString(content), value) << content;
            }
    // The ids that collided: "nul" NUL "1" is not "nul" U+0001, and NUL "12" is not a line feed.
    EXPECT_NE(jsStringContent(std::string("nul\0" "1", 5)), jsStringContent("nul\x01"));
    EXPECT_EQ(decodeScriptString(jsStringContent(std::string("\0" "12", 3))), std::string("\0" "12", 3));
}

TEST(Callbacks, MidiShimReplacesEveryVersionToken) {
    EXPECT_EQ(*midiShimScript(std::string("v=__VER__;w='__VER__'"), "2.4"), "v=2.4;w='2.4'");
    EXPECT_EQ(*midiShimScript(std::string("no token"), "2.4"), "no token");
    EXPECT_EQ(*midiShimScript(std::string(""), "2.4"), "");
    // Two tokens with nothing between them both have to go.
    EXPECT_EQ(*midiShimScript(std::string("__VER____VER__"), "x"), "xx");
    EXPECT_FALSE(midiShimScript(std::nullopt, "2.4"));                      // missing resource
    EXPECT_FALSE(midiShimScript(std::string("ok \xc3\x28 bad"), "2.4"));   // not UTF-8
    EXPECT_FALSE(midiShimScript(std::string("\xed\xa0\x80"), "2.4"));      // encoded surrogate
}
