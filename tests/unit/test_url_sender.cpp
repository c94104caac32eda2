/*
 * Pins down how a page address is matched against the configured server. A host setting goes
 * through parseHostSetting, and the result feeds both senderAllowed, which accepts or refuses a
 * sender's URI, and serverOrigin, which writes the server's origin as text. The remaining tests
 * cover the parts beneath: how parseUrl splits a URL and how originOf reduces one to scheme, host
 * and non-default port.
 */
#include <gtest/gtest.h>

#include "bridge/url.h"

using namespace orvell;

TEST(SenderCheck, OnlyDocumentsOfTheServersOrigin) {
    struct Case { const char* setting; const char* uri; bool allowed; };
    const Case cases[] = {
        {"cue.example", "https://cue.example/cue/", true},
        {"cue.example", "https://cue.example/cue/panel.html?x=1#y", true},
        {"cue.example", "https://cue.example", true},
        {"cue.example", "https://cue.example:8443/cue/", false},  // no port in the setting: 443 only
        {"cue.example", "https://cue.example:443/cue/", true},
        {"cue.example", "blob:https://cue.example/5c1f", true},    // a blob has its maker's origin
        {"cue.example", "blob:https://evil.example/5c1f", false},
        {"cue.example", "blob:null/5c1f", false},
        {"cue.example", "blob:http://cue.example/5c1f", false},
        {"cue.example", "about:srcdoc", false},
        {"cue.example", "http://cue.example/cue/", false},
        {"cue.example", "https://evil.example/cue/", false},
        {"cue.example", "https://cue.example.evil.example/", false},
        {"cue.example", "https://cue.example@evil.example/", false},
        {"cue.example", "https://evil.example/?https://cue.example/", false},
        {"cue.example", "https://CUE.EXAMPLE/", false},
        {"cue.example", "about:blank", false},
        {"cue.example", "data:text/html,hi", false},
        {"cue.example", "", false},
        {"cue.example", "file:///cue/", false},
        {"localhost:8443", "https://localhost:8443/cue/", true},
        {"localhost:8443", "https://localhost/cue/", false},
        {"localhost:8443", "https://localhost:8444/cue/", false},
        {"localhost:8443", "https://localhost:99999/cue/", false},
        {"localhost:443", "https://localhost/cue/", true},       // the scheme's default port
        {"127.0.0.1:8443", "https://127.0.0.1:8443/", true},
        {"[::1]:8443", "https://[::1]:8443/cue/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(senderAllowed(c.uri, parseHostSetting(c.setting)), c.allowed) << c.setting << " " << c.uri;
}

TEST(Url, ReadsSchemeHostAndPort) {
    auto u = parseUrl("https://user:pw@Host.example:81/a?b");
    // ASSERT stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    // Case is kept as written, not folded to lower case.
    EXPECT_EQ(u->host, "Host.example");
    EXPECT_EQ(u->port, 81);
    auto m = parseUrl("mailto:a@b.c");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->scheme, "mailto");
    // Without // after the colon there is no authority, so the @ here does not mark user info.
    EXPECT_FALSE(m->hasAuthority);
    EXPECT_FALSE(parseUrl("/relative/path"));
    // A scheme has to begin with a letter.
    EXPECT_FALSE(parseUrl("1http://x"));
}

TEST(Origins, AsTheEngineSerialisesThem) {
    struct Case { const char* url; const char* origin; };
    // A port is dropped only when it is the default of its own scheme: 443 vanishes from https but
    // stays on http. 99999 is above 65535, so that URL yields no origin.
    const Case cases[] = {
        {"https://other.example/a/b?c=1", "https://other.example"},
        {"https://other.example:8443/a", "https://other.example:8443"},
        {"https://other.example:443/a", "https://other.example"},
        {"http://other.example:80/a", "http://other.example"},
        {"http://other.example:443/a", "http://other.example:443"},
        {"https://[::1]:8443/a", "https://[::1]:8443"},
        {"https://user:pw@other.example/", "https://other.example"},
        {"blob:https://cue.example:8443/5c1f", "https://cue.example:8443"},
        {"about:blank", ""},
        {"data:text/html,x", ""},
        {"blob:null/5c1f", ""},
        {"file:///etc/passwd", ""},
        {"https://cue.example:99999/", ""},
    };
    // value_or makes a missing origin compare equal to the "" in the table.
    for (const auto& c : cases) EXPECT_EQ(originOf(c.url).value_or(""), c.origin) << c.url;
    EXPECT_EQ(serverOrigin(parseHostSetting("cue.example")), "https://cue.example");
    // Both spellings of the setting must give the same string, or comparing origins as text would
    // fail.
    EXPECT_EQ(serverOrigin(parseHostSetting("cue.example:443")), "https://cue.example");
    EXPECT_EQ(serverOrigin(parseHostSetting("127.4.7.1:8443")), "https://127.4.7.1:8443");
    EXPECT_EQ(serverOrigin(parseHostSetting("[::1]:8443")), "https://[::1]:8443");
}
