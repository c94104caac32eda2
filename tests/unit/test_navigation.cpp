/*
 * Checks the decisions about navigations and responses, and the page shown when the server can't
 * be reached, as plain functions of their input with no web view. A navigation is judged by its
 * address, by the configured server and by who started it, and the answer is a policy plus,
 * separately, an address to open outside. A response is judged by a flag and its disposition text.
 * The offline page is compared as a whole string, so a change to its markup or wording has to be
 * repeated here.
 */
#include <gtest/gtest.h>

#include "web/navigation.h"
#include "web/offline_page.h"

using namespace orvell;

TEST(NavigationPolicy, Actions) {
    // gesture: a user started it; server: the view shows a page of the server now; inFrame: the operator's
    // input went to a frame inside that page (another site's, a data: or sandboxed one), not to its own.
    struct Case {
        // The expected policy and the hand-over are separate answers: in the rows where an address
        // goes outside, the policy is still Cancel, because the view itself must not load it.
        std::optional<std::string> url;
        bool download, gesture, server;
        Policy policy;
        bool external;
        // Comes last with a default, so the rows about the page's own input can leave it out.
        bool inFrame = false;
    };
    const Case cases[] = {
        {"https://cue.example/cue/x", false, false, true, Policy::Allow, false},
        {"https://cue.example/cue/x", false, false, false, Policy::Allow, false},   // back to the server
        {"http://cue.example/cue/", false, true, true, Policy::Cancel, true},       // plain http is not the server
        {"https://other.example/", false, true, true, Policy::Cancel, true},
        {"https://other.example/", false, false, true, Policy::Cancel, false},     // no click: nothing launched
        {"https://other.example/", false, true, false, Policy::Cancel, false},     // a foreign page clicked on
        {"https://cue.example.other/", false, true, true, Policy::Cancel, true},
        {"http:///nohost", false, true, true, Policy::Cancel, true},
        {"mailto:crew@cue.example", false, true, true, Policy::Cancel, true},
        {"cuelist:open", false, false, true, Policy::Cancel, false},
        {"cuelist:open", false, true, false, Policy::Cancel, false},
        {"tel:123", false, true, true, Policy::Cancel, true},
        {"ftp://cue.example/", false, true, true, Policy::Cancel, true},
        {"HTTPS://cue.example/", false, true, true, Policy::Cancel, true},   // scheme comparisons are exact
        {"data:text/html,hi", false, false, true, Policy::Allow, false},     // a frame of a server page
        {"data:text/html,hi", false, true, false, Policy::Cancel, false},
        {"blob:https://cue.example/1234", false, false, true, Policy::Allow, false},
        {"blob:https://cue.example/1234", false, false, false, Policy::Allow, false},
        {"blob:https://other.example/1234", false, true, true, Policy::Cancel, false},
        {"blob:null/1234", false, false, true, Policy::Cancel, false},
        {"about:blank", false, false, true, Policy::Allow, false},
        {"about:srcdoc", false, false, true, Policy::Allow, false},
        {"about:blank", false, true, false, Policy::Cancel, false},
        {std::nullopt, false, false, false, Policy::Allow, false},
        {"no-scheme-here", false, false, true, Policy::Allow, false},
        {"https://other.example/file.zip", true, false, true, Policy::Download, false},  // download wins
        // A click inside a frame of the show page is that frame's: nothing leaves, whatever the scheme.
        {"https://other.example/", false, true, true, Policy::Cancel, false, true},
        {"mailto:crew@cue.example", false, true, true, Policy::Cancel, false, true},
        {"ssh://attacker@other.example", false, true, true, Policy::Cancel, false, true},
        {"https://cue.example/cue/x", false, true, true, Policy::Allow, false, true},  // the frame's own load
        {"ssh://crew@cue.example", false, true, true, Policy::Cancel, true},           // the page's own link
    };
    // No port is given, so the server is https on 443 and neither plain http nor a longer host
    // name that merely begins with cue.example matches.
    auto server = parseHostSetting("cue.example");
    for (const auto& c : cases) {
        // The flag is inverted because the source states whether the input went to the page's own
        // document, while the table marks the exception.
        auto d = decideNavigationAction(c.url, c.download, server, {c.gesture, c.server, !c.inFrame});
        // Some addresses occur in several rows, so the message adds the flags that tell the rows
        // apart.
        std::string what = c.url.value_or("<none>") + (c.gesture ? " gesture" : "") + (c.server ? " server" : "") +
                           (c.inFrame ? " in a frame" : "");
        EXPECT_EQ(d.policy, c.policy) << what;
        EXPECT_EQ(d.openExternally.has_value(), c.external) << what;
        if (c.external) {
            // The address must be handed over exactly as it was asked for, without normalising.
            EXPECT_EQ(*d.openExternally, *c.url);
        }
    }
}

TEST(NavigationPolicy, PortIsPartOfTheServer) {
    // No gesture, from a server page. Nothing could be opened outside in this setup, so comparing
    // the policy is enough.
    NavigationSource source{false, true};
    auto withPort = parseHostSetting("localhost:8443");
    // The port has to match in both directions: with 8443 in the setting, the same host without a
    // port means 443 and is refused.
    EXPECT_EQ(decideNavigationAction("https://localhost:8443/cue/", false, withPort, source).policy, Policy::Allow);
    EXPECT_EQ(decideNavigationAction("https://localhost/cue/", false, withPort, source).policy, Policy::Cancel);
    // Without a port in the setting the server is on 443 alone.
    auto without = parseHostSetting("localhost");
    EXPECT_EQ(decideNavigationAction("https://localhost/cue/", false, without, source).policy, Policy::Allow);
    EXPECT_EQ(decideNavigationAction("https://localhost:8443/cue/", false, without, source).policy, Policy::Cancel);
}

TEST(NavigationPolicy, Responses) {
    // With the flag false the answer is Download whatever the disposition says, even "inline".
    EXPECT_EQ(decideNavigationResponse(false, std::nullopt), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(false, "inline"), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(true, std::nullopt), Policy::Allow);
    EXPECT_EQ(decideNavigationResponse(true, "inline; filename=a.pdf"), Policy::Allow);
    // With the flag true the disposition decides. "attachment" at the very start, in any letter
    // case and with or without parameters, means a download.
    EXPECT_EQ(decideNavigationResponse(true, "Attachment; filename=\"show.cue\""), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(true, "ATTACHMENT"), Policy::Download);
    // The match starts at the first character and does not skip a leading space, so this one is
    // shown.
    EXPECT_EQ(decideNavigationResponse(true, " attachment"), Policy::Allow);
}

TEST(OfflinePage, ExactTextWithEscapedDescription) {
    // The address ends up inside a quoted script string in the button's handler, and the
    // description is put in brackets in the text.
    std::string page = offlinePageHtml("Could not connect: Connection refused", "https://cue.example/cue/");
    EXPECT_EQ(page,
              "<html><body style=\"background:#1d1d1f;color:#e8e8ea;font:15px -apple-system;display:flex;"
              "align-items:center;justify-content:center;height:100vh;margin:0\">\n"
              "<div style=\"text-align:center\"><div style=\"font-size:42px\">🎭</div><h2>Orvell에 연결하지 못했어요</h2>\n"
              "<p style=\"color:#9a9aa2\">인터넷이나 홈페이지 연결을 확인해 주세요.<br>(Could not connect: Connection refused)</p>\n"
              "<button onclick=\"location.href='https://cue.example/cue/'\" "
              "style=\"font-size:15px;padding:8px 18px;border-radius:8px\">다시 해 보기</button></div></body></html>");
    std::string hostile = offlinePageHtml("<img src=x onerror=alert(1)> & \"'", "https://cue.example/cue/");
    // All five special characters are escaped once. An ampersand replaced after the others would
    // turn &lt; into &amp;lt; and fail here.
    EXPECT_NE(hostile.find("(&lt;img src=x onerror=alert(1)&gt; &amp; &quot;&#39;)"), std::string::npos);
    // The first check finds the escaped form; this one makes sure the raw form does not also occur
    // somewhere else in the page.
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
}
