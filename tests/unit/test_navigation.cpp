#include <gtest/gtest.h>

#include "web/navigation.h"
#include "web/offline_page.h"

using namespace orvell;

TEST(NavigationPolicy, Actions) {
    struct Case { std::optional<std::string> url; bool download; Policy policy; bool external; };
    const Case cases[] = {
        {"https://cue.example/cue/x", false, Policy::Allow, false},
        {"http://cue.example/cue/", false, Policy::Allow, false},
        {"https://other.example/", false, Policy::Cancel, true},
        {"https://cue.example.other/", false, Policy::Cancel, true},
        {"http:///nohost", false, Policy::Cancel, true},
        {"mailto:crew@cue.example", false, Policy::Cancel, true},
        {"tel:123", false, Policy::Cancel, true},
        {"ftp://cue.example/", false, Policy::Cancel, true},
        {"HTTPS://cue.example/", false, Policy::Cancel, true},   // scheme comparisons are exact
        {"data:text/html,hi", false, Policy::Allow, false},
        {"blob:https://cue.example/1234", false, Policy::Allow, false},
        {"about:blank", false, Policy::Allow, false},
        {std::nullopt, false, Policy::Allow, false},
        {"no-scheme-here", false, Policy::Allow, false},
        {"https://other.example/file.zip", true, Policy::Download, false},  // download wins
    };
    auto server = parseHostSetting("cue.example");
    for (const auto& c : cases) {
        auto d = decideNavigationAction(c.url, c.download, server);
        EXPECT_EQ(d.policy, c.policy) << c.url.value_or("<none>");
        EXPECT_EQ(d.openExternally.has_value(), c.external) << c.url.value_or("<none>");
        if (c.external) {
            EXPECT_EQ(*d.openExternally, *c.url);
        }
    }
}

TEST(NavigationPolicy, PortIsPartOfTheServerWhenSet) {
    auto server = parseHostSetting("localhost:8443");
    EXPECT_EQ(decideNavigationAction("https://localhost:8443/cue/", false, server).policy, Policy::Allow);
    EXPECT_EQ(decideNavigationAction("https://localhost/cue/", false, server).policy, Policy::Cancel);
}

TEST(NavigationPolicy, Responses) {
    EXPECT_EQ(decideNavigationResponse(false, std::nullopt), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(false, "inline"), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(true, std::nullopt), Policy::Allow);
    EXPECT_EQ(decideNavigationResponse(true, "inline; filename=a.pdf"), Policy::Allow);
    EXPECT_EQ(decideNavigationResponse(true, "Attachment; filename=\"show.cue\""), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(true, "ATTACHMENT"), Policy::Download);
    EXPECT_EQ(decideNavigationResponse(true, " attachment"), Policy::Allow);
}

TEST(OfflinePage, ExactTextWithEscapedDescription) {
    std::string page = offlinePageHtml("Could not connect: Connection refused", "https://cue.example/cue/");
    EXPECT_EQ(page,
              "<html><body style=\"background:#1d1d1f;color:#e8e8ea;font:15px -apple-system;display:flex;"
              "align-items:center;justify-content:center;height:100vh;margin:0\">\n"
              "<div style=\"text-align:center\"><div style=\"font-size:42px\">🎭</div><h2>Orvell에 연결하지 못했어요</h2>\n"
              "<p style=\"color:#9a9aa2\">인터넷이나 홈페이지 연결을 확인해 주세요.<br>(Could not connect: Connection refused)</p>\n"
              "<button onclick=\"location.href='https://cue.example/cue/'\" "
              "style=\"font-size:15px;padding:8px 18px;border-radius:8px\">다시 해 보기</button></div></body></html>");
    std::string hostile = offlinePageHtml("<img src=x onerror=alert(1)> & \"'", "https://cue.example/cue/");
    EXPECT_NE(hostile.find("(&lt;img src=x onerror=alert(1)&gt; &amp; &quot;&#39;)"), std::string::npos);
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
}
