#include <gtest/gtest.h>

#include "bridge/page_trust.h"

using namespace orvell;

namespace {
struct Step {
    const char* what;      // "up", "gone", "commit URI", "doc N ORIGIN", "frames ORIGIN"
    std::uint64_t post;    // a message posted by this document number after the step (0: none)
    bool counts;           // whether it counts
    bool server;           // whether the view then shows a server page
    bool allServer;        // and holds nothing else
};

void apply(PageTrust& t, const std::string& what) {
    if (what == "up") return t.extensionUp();
    if (what == "gone") return t.extensionGone();
    if (what.rfind("commit ", 0) == 0) return t.committed(what.substr(7));
    if (what.rfind("frames", 0) == 0) return t.framesReported(what.size() > 7 ? what.substr(7) : "");
    auto space = what.find(' ', 4);
    t.documentReported(std::stoull(what.substr(4, space - 4)), what.substr(space + 1));
}
}  // namespace

TEST(PageTrust, MessagesCountOnlyFromTheReportedServerDocument) {
    const Step steps[] = {
        {"commit https://cue.example/cue/", 0, false, true, true},      // no extension yet: the address decides
        {"up", 1, false, false, false},                                 // nothing reported yet
        {"doc 1 https://cue.example", 1, true, true, true},
        {"frames https://widgets.example", 1, true, true, false},       // a foreign frame does not silence it
        {"frames", 1, true, true, true},
        {"commit https://evil.example/", 1, false, false, false},       // unknown until its report
        {"doc 2 https://evil.example", 1, false, false, false},         // the old document's message is stale
        {"doc 2 https://evil.example", 2, false, false, false},
        {"commit https://cue.example/cue/", 2, false, false, false},    // a foreign page navigating to the server
        {"doc 3 https://cue.example", 2, false, true, true},            // ...posted before the server page came
        {"doc 3 https://cue.example", 3, true, true, true},
        {"doc 4 null", 3, false, false, false},                         // sandboxed or data: document
        {"doc 5 https://cue.example:8443", 5, false, false, false},     // same host, another port
        {"doc 6 http://cue.example", 6, false, false, false},
        {"doc 7 https://cue.example", 7, true, true, true},
        {"gone", 7, false, true, true},                                 // the process ended: address again
        {"commit about:blank", 7, false, false, false},
        {"commit blob:https://cue.example/5c1f", 0, false, true, true},
    };
    PageTrust t(parseHostSetting("cue.example"));
    for (const auto& s : steps) {
        apply(t, s.what);
        if (s.post) {
            EXPECT_EQ(t.postCounts(s.post), s.counts) << s.what << " / post from " << s.post;
        }
        EXPECT_EQ(t.showsServerPage(), s.server) << s.what;
        EXPECT_EQ(t.allFramesOfServer(), s.allServer) << s.what;
    }
}

TEST(PageTrust, QuestionsNameTheOriginThatMayBeAsking) {
    PageTrust t(parseHostSetting("127.4.7.1"));
    t.extensionUp();
    t.documentReported(1, "https://127.4.7.1");
    EXPECT_EQ(t.originToName(), "");
    t.framesReported("https://127.4.7.1:8443");
    EXPECT_EQ(t.originToName(), "https://127.4.7.1:8443");
    t.documentReported(2, "https://127.4.7.1:8443");
    EXPECT_EQ(t.originToName(), "https://127.4.7.1:8443");
    t.documentReported(3, "null");
    EXPECT_EQ(t.originToName(), "null");
}

TEST(PageTrust, TheOperatorsInputIsTheServerDocumentsOnlyInItsOwnFrame) {
    PageTrust t(parseHostSetting("cue.example"));
    EXPECT_FALSE(t.inputInServerDocument());
    t.committed("https://cue.example/cue/");
    EXPECT_TRUE(t.inputInServerDocument());    // no extension: a server page with no other frame known
    t.extensionUp();
    t.documentReported(1, "https://cue.example");
    EXPECT_FALSE(t.inputInServerDocument());   // nothing heard yet
    t.inputReported(1, true);
    EXPECT_TRUE(t.inputInServerDocument());
    t.inputReported(1, false);                 // a click in a frame inside it
    EXPECT_FALSE(t.inputInServerDocument());
    t.inputReported(1, true);
    t.committed("https://cue.example/cue/b.html");
    EXPECT_FALSE(t.inputInServerDocument());   // the next document has had none yet
    t.inputReported(1, true);                  // late word of the old document
    t.documentReported(2, "https://cue.example");
    EXPECT_FALSE(t.inputInServerDocument());
    t.inputReported(1, true);
    EXPECT_FALSE(t.inputInServerDocument());
    t.inputReported(2, true);
    EXPECT_TRUE(t.inputInServerDocument());
    t.documentReported(3, "https://evil.example");
    t.inputReported(3, true);                  // never the server's when the document is not
    EXPECT_FALSE(t.inputInServerDocument());
    t.documentReported(4, "https://cue.example");
    t.inputReported(4, true);
    t.framesReported("null");                  // a frame came: the input stays where it went
    EXPECT_TRUE(t.inputInServerDocument());
}
