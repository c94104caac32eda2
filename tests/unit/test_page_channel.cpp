#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/page_channel.h"

using namespace orvell;

namespace {

// Records what reaches the engine, in one log for both roads, so order across them can be checked.
struct FakeTransport final : ScriptTransport {
    struct Sent {
        bool batch;
        std::vector<std::string> texts;
        ScriptCompletion done;
    };
    std::vector<Sent> sent;
    int flushesScheduled = 0;

    void evaluatePlain(const std::string& text, ScriptCompletion done) override {
        sent.push_back({false, {text}, std::move(done)});
    }
    void sendBatch(std::vector<std::string> texts, ScriptCompletion done) override {
        sent.push_back({true, std::move(texts), std::move(done)});
    }
    void scheduleFlush() override { ++flushesScheduled; }

    // Every text in the order it went, whatever the road.
    std::vector<std::string> order() const {
        std::vector<std::string> all;
        for (const auto& s : sent) all.insert(all.end(), s.texts.begin(), s.texts.end());
        return all;
    }
    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& s : sent) sizes.push_back(s.batch ? s.texts.size() : 0);
        return sizes;
    }
};

std::vector<std::string> numbered(int n, std::size_t size = 1) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
        std::string t = std::to_string(i);
        if (t.size() < size) t.append(size - t.size(), 'x');
        texts.push_back(t);
    }
    return texts;
}

}  // namespace

TEST(PageChannel, WithoutTheExtensionEveryTextGoesAtOnceThroughTheEngine) {
    FakeTransport t;
    PageChannel c(t);
    ScriptResult got;
    c.evaluate("a");
    c.evaluate("b", [&](const ScriptResult& r) { got = r; });
    EXPECT_EQ(t.flushesScheduled, 0);
    ASSERT_EQ(t.batchSizes(), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(t.order(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(t.sent[0].done);
    ASSERT_TRUE(t.sent[1].done);
    t.sent[1].done({true, "true", true, true, false});
    EXPECT_TRUE(got.isBool && got.boolValue);
}

TEST(PageChannel, TextsOfOneTurnTravelInOneMessageAfterTheTurn) {
    FakeTransport t;
    PageChannel c(t);
    c.extensionUp();
    for (const auto& s : numbered(5)) c.evaluate(s);
    EXPECT_TRUE(t.sent.empty()) << "nothing leaves before the turn ends";
    EXPECT_EQ(t.flushesScheduled, 1);
    c.flush();
    EXPECT_EQ(t.batchSizes(), (std::vector<std::size_t>{5}));
    EXPECT_EQ(t.order(), numbered(5));
    // The next turn: one text, one message of one; nothing waited for company.
    c.evaluate("late");
    EXPECT_EQ(t.flushesScheduled, 2);
    c.flush();
    EXPECT_EQ(t.batchSizes(), (std::vector<std::size_t>{5, 1}));
    c.flush();  // a flush with nothing gathered sends nothing
    EXPECT_EQ(t.sent.size(), 2u);
}

TEST(PageChannel, OneMessageStaysWithinItsBounds) {
    struct Case {
        int texts;
        std::size_t size;
        ChannelLimits limits;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {
        {256, 10, {256, 1 << 20}, {256}},
        {257, 10, {256, 1 << 20}, {256, 1}},
        {600, 10, {256, 1 << 20}, {256, 256, 88}},
        {10, 100, {256, 350}, {3, 3, 3, 1}},       // by size: 3 texts of 100 fit in 350
        {3, 1000, {256, 350}, {1, 1, 1}},         // a text larger than the bound still goes, alone
        {4, 10, {0, 1 << 20}, {1, 1, 1, 1}},      // a zero count bound means one text per message
    };
    for (const auto& k : cases) {
        FakeTransport t;
        PageChannel c(t, k.limits);
        c.extensionUp();
        for (const auto& s : numbered(k.texts, k.size)) c.evaluate(s);
        c.flush();
        EXPECT_EQ(t.batchSizes(), k.batches) << k.texts << " texts of " << k.size;
        EXPECT_EQ(t.order(), numbered(k.texts, k.size));
        EXPECT_EQ(t.flushesScheduled, 1);
    }
}

TEST(PageChannel, ATextThatWantsItsResultEndsItsMessage) {
    FakeTransport t;
    PageChannel c(t);
    c.extensionUp();
    std::vector<std::string> results;
    c.evaluate("a");
    c.evaluate("open1", [&](const ScriptResult& r) { results.push_back("1:" + r.text); });
    c.evaluate("b");
    c.evaluate("open2", [&](const ScriptResult& r) { results.push_back("2:" + r.text); });
    c.evaluate("c");
    c.flush();
    EXPECT_EQ(t.batchSizes(), (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(t.order(), (std::vector<std::string>{"a", "open1", "b", "open2", "c"}));
    ASSERT_TRUE(t.sent[0].done && t.sent[1].done);
    EXPECT_FALSE(t.sent[2].done);
    t.sent[1].done({true, "false", true, false, false});
    t.sent[0].done({false, "Error: boom"});
    EXPECT_EQ(results, (std::vector<std::string>{"2:false", "1:Error: boom"}));
}

TEST(PageChannel, OrderHoldsWhenTheRoadChanges) {
    FakeTransport t;
    PageChannel c(t);
    c.evaluate("plain1");
    c.extensionUp();
    c.evaluate("ext1");
    c.evaluate("ext2");
    // The page's process ends before the turn is over: what was gathered goes the engine's way, still after
    // the earlier texts and before the later ones.
    c.extensionGone();
    c.evaluate("afterGone");
    EXPECT_EQ(t.order(), (std::vector<std::string>{"plain1"})) << "afterGone must not pass the gathered texts";
    c.flush();
    EXPECT_EQ(t.order(), (std::vector<std::string>{"plain1", "ext1", "ext2", "afterGone"}));
    EXPECT_EQ(t.batchSizes(), (std::vector<std::size_t>{0, 0, 0, 0}));
    // Nothing gathered any more: straight through again, no flush needed.
    c.evaluate("plain2");
    EXPECT_EQ(t.order().back(), "plain2");
    EXPECT_EQ(t.flushesScheduled, 1);
    // A new process whose extension says it is up: messages again.
    c.extensionUp();
    c.evaluate("ext3");
    c.flush();
    EXPECT_EQ(t.batchSizes().back(), 1u);
    EXPECT_TRUE(c.usingExtension());
}

TEST(PageChannel, ACompletionGatheredBeforeTheProcessEndedStillGetsItsResult) {
    FakeTransport t;
    PageChannel c(t);
    c.extensionUp();
    bool called = false;
    c.evaluate("open", [&](const ScriptResult&) { called = true; });
    c.extensionGone();
    c.flush();
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_FALSE(t.sent[0].batch);
    ASSERT_TRUE(t.sent[0].done);
    t.sent[0].done({});
    EXPECT_TRUE(called);
}
