#include <gtest/gtest.h>

#include "bridge/callbacks.h"
#include "bridge/known_calls.h"

using namespace orvell;

namespace {
std::size_t formNamed(const char* name) {
    const auto& forms = knownCallForms();
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (std::string(forms[i].name) == name) return i;
    ADD_FAILURE() << name;
    return 0;
}

// A chunk reply's text around any characters, as no generator would make it.
std::string chunkText(int id, const std::string& inside) {
    return "window.__macNet&&__macNet._res(" + std::to_string(id) + ",{\"b64\":\"" + inside + "\"})";
}

std::vector<std::string> argTexts(const KnownCall& c) {
    std::vector<std::string> out;
    for (const auto& a : c.args) {
        if (a.isBytes) {
            std::string bytes = "bytes:";
            for (std::uint8_t b : a.bytes) bytes += std::to_string(b) + ";";
            out.push_back(bytes);
        } else {
            out.push_back(a.isNumber ? "#" + std::to_string(static_cast<long long>(a.number)) : std::string(a.text));
        }
    }
    return out;
}
}  // namespace

// The texts the program makes for its stream callbacks are what the forms recognise, with their literals.
TEST(KnownCalls, TheProgramsStreamTextsMatchTheirForms) {
    struct Case {
        std::string text;
        const char* form;
        std::vector<std::string> args;
    } cases[] = {
        {udpCall("127.0.0.1", 6000, "AAECAw=="), "udp", {"127.0.0.1", "#6000", "AAECAw=="}},
        {udpCall("::1", 0, ""), "udp", {"::1", "#0", ""}},
        {udpCall("fe80::1%eth0", 65535, "+/9z"), "udp", {"fe80::1%eth0", "#65535", "+/9z"}},
        {artCall("127.0.0.1", std::string(708, 'Q')), "art", {"127.0.0.1", std::string(708, 'Q')}},
        {pcmCall("mic-1 (USB)", "AAAA"), "pcm", {"mic-1 (USB)", "AAAA"}},
        {chunkReplyCall(42, {1, 2}), "chunk", {"#42", "AQI="}},
        {chunkReplyCall(0, {}), "chunk", {"#0", ""}},
        {midiInCall("i42", {144, 60, 100}, 1767225600123), "midi", {"i42", "bytes:144;60;100;", "#1767225600123"}},
        {midiInCall("i-2147483648", {0, 255, 9, 10, 99}, 0), "midi", {"i-2147483648", "bytes:0;255;9;10;99;", "#0"}},
        {midiInCall("i1", {}, 5), "midi", {"i1", "bytes:", "#5"}},
        {midiInCall("i1", std::vector<std::uint8_t>(kKnownCallMaxBytes, 247), 5), "midi",
         {"i1", "bytes:" + [] { std::string s; for (std::size_t i = 0; i < kKnownCallMaxBytes; ++i) s += "247;"; return s; }(),
          "#5"}},
    };
    for (const auto& c : cases) {
        auto m = matchKnownCall(c.text);
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(m->form, formNamed(c.form)) << c.text;
        EXPECT_EQ(argTexts(*m), c.args) << c.text;
    }
}

// Anything that is not exactly a form, or whose literals would need reading as script, stays a text.
TEST(KnownCalls, EverythingElseIsEvaluatedAsText) {
    const char* texts[] = {
        "",
        "window.close()",
        "window.__macNet&&__macNet._res(3,{\"result\":true})",
        "window.__macMidi&&__macMidi._in('i1',[144,60,100],12)",    // bytes without their spaces
        "window.__macMidi&&__macMidi._in('i1',[144, 60, 100 ],12)",
        "window.__macMidi&&__macMidi._in('i1',[256],12)",            // not a byte
        "window.__macMidi&&__macMidi._in('i1',[1000],12)",
        "window.__macMidi&&__macMidi._in('i1',[090],12)",            // a leading zero
        "window.__macMidi&&__macMidi._in('i1',[-1],12)",
        "window.__macMidi&&__macMidi._in('i1',[1, ],12)",
        "window.__macMidi&&__macMidi._in('i1',[, 1],12)",
        "window.__macMidi&&__macMidi._in('i1',[1, 2,12)",            // cut short
        "window.__macMidi&&__macMidi._in('i1',[1, 2],-12)",
        "window.__macMidi&&__macMidi._in('i1',[1, 2],12,3)",
        "window.__macMidi&&__macMidi._in('i1',1,12)",
        "window.__macMidi&&__macMidi._list([])",
        "window.__macNet&&__macNet._udp('h',5,'AA')//",          // trailing text
        "window.__macNet&&__macNet._udp('h',5,'AA');alert(1)",   // a second statement
        "window.__macNet&&__macNet._udp('h', 5,'AA')",           // other spacing
        "window.__macNet&&__macNet._udp('h',05,'AA')",           // a legacy octal literal
        "window.__macNet&&__macNet._udp('h',-5,'AA')",
        "window.__macNet&&__macNet._udp('h',1234567890123456,'AA')",  // past exact integers
        "window.__macNet&&__macNet._udp('h',5,'A\\'A')",         // an escape
        "window.__macNet&&__macNet._udp('h',5,'A\\nA')",
        "window.__macNet&&__macNet._udp('h',5,'A\nA')",          // a raw line break
        "window.__macNet&&__macNet._udp('h\xc3\xa9',5,'AA')",    // non-ASCII
        "window.__macNet&&__macNet._udp('h',5,'AA'",             // cut short
        "window.__macNet&&__macNet._udp(\"h\",5,'AA')",
        "window.__macAudio&&__macAudio._pcm('k','AA','BB')",
        "window.__macNet&&__macNet._res(3,{\"b64\":\"A\\u0041\"})",  // an escape in JSON
        "window.__macNet&&__macNet._res(3,{\"b64\":'AA'})",
        "window.__macNet&&__macNet._res(3,{\"error\":\"AA\"})",
    };
    for (const char* t : texts) EXPECT_FALSE(matchKnownCall(t)) << t;
    // One character that is not plain, anywhere in a long literal, keeps the text a text.
    for (char bad : {'"', '\\', '\x1f', '\x7f', '\x80', '\n'}) {
        for (std::size_t at : {0u, 7u, 8u, 9u, 517u, 1023u}) {
            std::string b64(1024, 'Q');
            b64[at] = bad;
            EXPECT_FALSE(matchKnownCall(chunkText(4, b64))) << int(bad) << " at " << at;
            if (bad != '"') {
                EXPECT_FALSE(matchKnownCall(udpCall("h", 1, b64))) << int(bad) << " at " << at;
            }
        }
    }
    {
        std::string b64(1 << 20, 'Q');
        b64[5] = '+', b64[b64.size() - 1] = '=';
        std::string text = chunkText(4, b64);  // the arguments point into the text
        auto m = matchKnownCall(text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->args[1].text, b64);
    }
    // A capture key that needs escaping makes a text no form takes, and so does a negative request id.
    EXPECT_FALSE(matchKnownCall(pcmCall("it's", "AAAA")));
    EXPECT_FALSE(matchKnownCall(chunkReplyCall(-1, {1})));
    // A SysEx longer than a form takes is a text.
    EXPECT_FALSE(matchKnownCall(midiInCall("i1", std::vector<std::uint8_t>(kKnownCallMaxBytes + 1, 1), 5)));
}

// Each function has the text's own expression with the literals as parameters, in order.
TEST(KnownCalls, FunctionsCarryTheTextsExpression) {
    EXPECT_EQ(knownCallFunction(formNamed("udp")),
              "(function(a0,a1,a2){'use strict';return window.__macNet&&__macNet._udp(a0,a1,a2)})");
    EXPECT_EQ(knownCallFunction(formNamed("art")),
              "(function(a0,a1){'use strict';return window.__macNet&&__macNet._art&&__macNet._art(a0,a1)})");
    EXPECT_EQ(knownCallFunction(formNamed("pcm")),
              "(function(a0,a1){'use strict';return window.__macAudio&&__macAudio._pcm(a0,a1)})");
    EXPECT_EQ(knownCallFunction(formNamed("chunk")),
              "(function(a0,a1){'use strict';return window.__macNet&&__macNet._res(a0,{\"b64\":a1})})");
    // A byte array is a literal of the function's own, one parameter per byte: one function per length.
    EXPECT_EQ(knownCallFunction(formNamed("midi"), 3),
              "(function(a0,a1_0,a1_1,a1_2,a2){'use strict';return window.__macMidi&&__macMidi._in(a0,[a1_0,a1_1,a1_2],"
              "a2)})");
    EXPECT_EQ(knownCallFunction(formNamed("midi"), 0),
              "(function(a0,a2){'use strict';return window.__macMidi&&__macMidi._in(a0,[],a2)})");
    auto m = matchKnownCall(midiInCall("i1", {1, 2, 3, 4, 5}, 9));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->arrayLength, 5u);
}
