/*
 * Follows opened files on their way to the page: addFiles queues the paths, deliverOpen has them
 * described with their media, enters fresh keys in OpenKeys and evaluates one script for the whole
 * queue, and the page's answer either takes them off the queue or leads to a retry. In the
 * delivery tests nothing moves by itself: the main queue, delayed calls, answers and, in one test,
 * the worker are run by hand, which fixes the order of events. The last tests cover the
 * application delegate, a real folder and the real worker thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "app/app_delegate.h"
#include "fakes.h"
#include "files/open_delivery.h"

using namespace orvell;
using namespace orvell::testing;
using nlohmann::json;

namespace {

// A tree in memory; folders list their children in the order they were added.
struct FakeFileSystem final : FileSystem {
    struct Node {
        bool dir = false;
        // Empty stands for an item whose size can't be read, the same answer as for a path that
        // doesn't exist.
        std::optional<std::int64_t> size;
        bool listable = true;
    };
    std::map<std::string, Node> nodes;
    // The map sorts by path, so the order of adding is kept apart. Add each path once: a second
    // time would list it twice.
    std::vector<std::string> order;
    // Each folder that list was asked for, recorded even when listing fails, so a test can prove
    // that a folder was never entered.
    std::vector<std::string> listed;

    void file(const std::string& path, std::optional<std::int64_t> size = 1) { add(path, {false, size}); }
    void dir(const std::string& path, std::int64_t size = 4096, bool listable = true) { add(path, {true, size, listable}); }
    void add(const std::string& path, Node n) {
        nodes[path] = n;
        order.push_back(path);
    }
    std::optional<std::int64_t> size(const std::string& p) override {
        auto it = nodes.find(p);
        return it == nodes.end() ? std::nullopt : it->second.size;
    }
    bool isDirectory(const std::string& p) override {
        auto it = nodes.find(p);
        return it != nodes.end() && it->second.dir;
    }
    // Expects the folder without a slash at its end. An unknown path, a plain file and an
    // unlistable folder all give an empty optional, which is not the same as an empty list.
    std::optional<std::vector<DirEntry>> list(const std::string& folder) override {
        listed.push_back(folder);
        auto it = nodes.find(folder);
        if (it == nodes.end() || !it->second.dir || !it->second.listable) return std::nullopt;
        std::vector<DirEntry> out;
        // Keeps direct children only: the path must begin with the folder and a slash and have no
        // further slash. For /shows/gala this takes /shows/gala/a.MP3 but neither
        // /shows/gala/sub/b.png nor /shows/gala.cue.
        for (const auto& p : order)
            if (p.size() > folder.size() && p.compare(0, folder.size() + 1, folder + "/") == 0 &&
                p.find('/', folder.size() + 1) == std::string::npos)
                out.push_back({p.substr(folder.size() + 1), nodes[p].dir});
        return out;
    }
};

// Holds tasks until the test runs them, as a busy disk would.
struct HeldWorker final : Worker {
    std::vector<std::function<void()>> tasks;
    void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll() {
        // The list is taken out first, so a task that queues another one doesn't disturb the loop;
        // the new task waits for the next runAll.
        auto t = std::move(tasks);
        tasks.clear();
        for (auto& f : t) f();
    }
};

// The result of a script that gave a real JavaScript boolean. The isBool flag sets it apart from a
// string with the same text.
ScriptResult boolean(bool v) {
    ScriptResult r;
    r.ok = true;
    r.isBool = true;
    r.boolValue = v;
    r.text = v ? "true" : "false";
    return r;
}

// A page that hasn't defined the function yet answers false instead of raising an error, which
// counts as a refusal and is tried again.
const std::string kPrefix = "window.__macOpen ? window.__macOpen(";
const std::string kSuffix = ") : false";

// Checks the wrapper around the argument and parses what lies between, so a change to the script's
// form fails here with the script printed.
json listOf(const std::string& script) {
    EXPECT_EQ(script.compare(0, kPrefix.size(), kPrefix), 0) << script;
    EXPECT_GE(script.size(), kPrefix.size() + kSuffix.size());
    EXPECT_EQ(script.substr(script.size() - kSuffix.size()), kSuffix);
    return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size()));
}

std::vector<std::string> names(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["name"].get<std::string>());
    return out;
}

// Collects the keys of the records and of their media. A repeated key shrinks the set, so its size
// shows whether all keys differ.
std::set<std::string> keysOf(const json& list) {
    std::set<std::string> out;
    for (const auto& r : list) {
        out.insert(r["key"].get<std::string>());
        for (const auto& e : r["extra"]) out.insert(e["key"].get<std::string>());
    }
    return out;
}

struct DeliveryTest : ::testing::Test {
    OpenKeys keys;
    ManualMainQueue queue;
    FakeWebHost web;
    FakeFileSystem fs;
    WebHost* webPtr = &web;
    // The web host is asked for through webPtr at each call, so a test can take it away and give
    // it back. As the last member, delivery is destroyed before the objects it refers to.
    OpenDelivery delivery{keys, queue, [this] { return webPtr; }};

    // With no worker given, a test needs to run only the main queue to bring an attempt to the
    // page.
    DeliveryTest() { delivery.use(&fs, nullptr); }

    // The usual way in: queue the files, ask for delivery, then run what was posted to the main
    // queue. Afterwards the attempt, if there was one, stands in web.withCompletion.
    void open(std::vector<std::string> uris) {
        delivery.addFiles(uris);
        delivery.deliverOpen(0);
        queue.runPending();
    }
    // The page's answer to the attempt numbered `i` in order of evaluation.
    void answer(std::size_t i, const ScriptResult& r) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_LT(i, web.withCompletion.size());
        web.withCompletion[i].second(r);
        queue.runPending();
    }
    // Fires the one retry that must be waiting, checking its delay.
    void retry() {
        // Exactly one: a second waiting retry would mean two chains, and none would mean that the
        // chain had ended.
        ASSERT_EQ(queue.delayed().size(), 1u);
        EXPECT_EQ(queue.delayed()[0].seconds, 1.0);
        queue.fireDelayed(0);
        queue.runPending();
    }
    json list(std::size_t i) { return listOf(web.withCompletion.at(i).first); }
};

}  // namespace

TEST(OpenNames, MediaExtensionsCompanionFoldersAndNames) {
    struct Case {
        const char* name;
        bool media;
    } media[] = {{"a.mp3", true},  {"a.MP3", true},   {"b.Png", true},    {"c.jpeg", true}, {"d.webm", true},
                 {"e.aiff", true}, {"f.caf", true},   {"notes.txt", false}, {"mp3", false},  {".mp3", false},
                 {"a.mp3.", false}, {"a.mp", false},  {"a.mp33", false},  {"clip.mkv", true}, {"x.tar.gz", false}};
    // Upper and lower case are alike, and the last extension counts. There has to be a name before
    // the dot, so .mp3 alone is no media file.
    for (const auto& c : media) EXPECT_EQ(isMediaName(c.name), c.media) << c.name;

    struct Path {
        const char* path;
        const char* companion;
        const char* last;
    } paths[] = {{"/shows/gala.cue", "/shows/gala", "gala.cue"},
                 {"/shows/gala", "/shows/gala", "gala"},
                 {"/shows/gala.v2.cue", "/shows/gala.v2", "gala.v2.cue"},
                 {"/shows/.cue", "/shows/.cue", ".cue"},
                 {"/show.d/gala", "/show.d/gala", "gala"},
                 {"/shows/media/", "/shows/media", "media"},
                 {"/", "/", "/"}};
    // Only the last extension is cut off, so gala.v2.cue belongs to the folder gala.v2. A dot in a
    // parent folder or at the start of the name cuts nothing, a slash at the end is dropped, and
    // the root stays as it is.
    for (const auto& p : paths) {
        EXPECT_EQ(companionFolder(p.path), p.companion) << p.path;
        EXPECT_EQ(lastComponent(p.path), p.last) << p.path;
    }
}

TEST_F(DeliveryTest, ShowFileWithItsMediaAtAnyDepthHiddenItemsSkipped) {
    fs.file("/shows/gala.cue", 120);
    fs.dir("/shows/gala");
    fs.file("/shows/gala/a.MP3", 3000);
    fs.dir("/shows/gala/sub");
    fs.file("/shows/gala/sub/b.png", 40);
    fs.file("/shows/gala/.hidden.wav");
    fs.dir("/shows/gala/.hid");
    fs.file("/shows/gala/.hid/c.wav");
    fs.file("/shows/gala/notes.txt");
    open({"file:///shows/gala.cue"});

    ASSERT_EQ(web.withCompletion.size(), 1u);
    json l = list(0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["name"], "gala.cue");
    EXPECT_EQ(l[0]["size"], 120);
    // Media from subfolders join one flat list under their bare names. The text file is left out
    // because of its extension, the two others because they or their folder begin with a dot.
    EXPECT_EQ(names(l[0]["extra"]), (std::vector<std::string>{"a.MP3", "b.png"}));
    EXPECT_EQ(l[0]["extra"][0]["size"], 3000);
    EXPECT_FALSE(l[0]["extra"][0].contains("extra"));
    // Every key is an upper-case version-4 UUID that leads to its file.
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    // The keys are read back from the script, so this shows that the key the page receives is the
    // one entered for the file.
    const std::vector<std::pair<json, std::string>> expected = {
        {l[0], "/shows/gala.cue"}, {l[0]["extra"][0], "/shows/gala/a.MP3"}, {l[0]["extra"][1], "/shows/gala/sub/b.png"}};
    for (const auto& [record, path] : expected) {
        std::string key = record["key"];
        EXPECT_TRUE(std::regex_match(key, uuid)) << key;
        EXPECT_EQ(keys.find(key), std::optional<std::string>(path));
    }
    // The hidden folder was never entered.
    EXPECT_EQ(std::count(fs.listed.begin(), fs.listed.end(), "/shows/gala/.hid"), 0);
}

TEST_F(DeliveryTest, RecordsForFoldersMissingAndUnreadableItems) {
    fs.dir("/media", 4096);
    fs.file("/media/one.wav", 10);
    fs.dir("/media/deep");
    fs.dir("/media/deep/er");
    fs.file("/media/deep/er/two.MOV", 20);
    fs.file("/plain.cue", 5);                 // no companion folder
    fs.file("/odd.cue", 6);
    fs.file("/odd", 1);                       // a file where the folder would be
    fs.file("/locked.cue", 7);
    fs.dir("/locked", 4096, false);           // a folder that cannot be listed
    open({"file:///media", "file:///plain.cue", "file:///odd.cue", "file:///locked.cue", "file:///gone.cue"});

    json l = list(0);
    EXPECT_EQ(names(l), (std::vector<std::string>{"media", "plain.cue", "odd.cue", "locked.cue", "gone.cue"}));
    EXPECT_EQ(l[0]["size"], 4096);
    EXPECT_EQ(names(l[0]["extra"]), (std::vector<std::string>{"one.wav", "two.MOV"}));
    // With no usable folder beside the file, extra is still there as an empty array, so the page
    // can loop over it without a check.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(l[i]["extra"], json::array()) << l[i]["name"];
    EXPECT_EQ(l[4]["size"], 0);  // unreadable: still delivered, size 0
}

TEST_F(DeliveryTest, OnlyNativeFilesJoinTheQueueInOrder) {
    open({"https://example.com/a.cue", "file:///b.cue", "sftp://host/c.cue", "file:///a%20b/%EA%B3%B5.cue",
          "file://otherhost/d.cue", "file://localhost/e.cue"});
    // Only file addresses with no host or with localhost are taken, and the rest are dropped
    // without stopping the others. The escapes are decoded in the path: %20 becomes a space and
    // the three bytes %EA%B3%B5 become one Korean letter.
    EXPECT_EQ(names(list(0)), (std::vector<std::string>{"b.cue", "공.cue", "e.cue"}));
    EXPECT_EQ(delivery.pendingOpen(), (std::vector<std::string>{"/b.cue", "/a b/공.cue", "/e.cue"}));
}

TEST_F(DeliveryTest, NothingQueuedOrNoWebViewMeansNoAttempt) {
    delivery.deliverOpen(0);
    queue.runPending();
    EXPECT_TRUE(web.withCompletion.empty());
    EXPECT_FALSE(delivery.openBusy());

    webPtr = nullptr;  // still launching
    open({"file:///early.cue"});
    EXPECT_TRUE(web.withCompletion.empty());
    // Without a web view no chain starts and no retry is set up. The file stays queued, and a
    // later deliverOpen has to pick it up.
    EXPECT_FALSE(delivery.openBusy());
    EXPECT_EQ(delivery.pendingOpen().size(), 1u);

    webPtr = &web;  // the end of launching asks again
    delivery.deliverOpen(0);
    queue.runPending();
    ASSERT_EQ(web.withCompletion.size(), 1u);
    answer(0, boolean(true));
    EXPECT_TRUE(delivery.pendingOpen().empty());
    EXPECT_FALSE(delivery.openBusy());
}

TEST_F(DeliveryTest, OnlyABooleanTrueAccepts) {
    struct Case {
        const char* what;
        ScriptResult result;
        bool accepted;
    };
    ScriptResult text;
    text.ok = true;
    text.isString = true;
    text.text = "true";
    // Stands for the number 1: the script succeeded, but neither the boolean nor the string flag
    // is set.
    ScriptResult one;
    one.ok = true;
    one.text = "1";
    ScriptResult error;
    error.ok = false;
    error.text = "ReferenceError";
    ScriptResult undefinedValue;
    undefinedValue.ok = true;
    undefinedValue.text = "undefined";
    const Case cases[] = {{"true", boolean(true), true},      {"false", boolean(false), false},
                          {"'true'", text, false},            {"1", one, false},
                          {"script error", error, false},     {"undefined", undefinedValue, false}};
    for (const auto& c : cases) {
        DeliveryTest* t = this;
        t->web.withCompletion.clear();
        // Drops the retry that a refused case leaves waiting, so the count at the end of each case
        // starts from zero.
        t->queue.delayed().clear();
        OpenKeys k;
        // A new object for each case, since a refusal leaves the file queued and the chain busy,
        // which would keep the next case from starting.
        OpenDelivery d(k, queue, [t] { return t->webPtr; });
        d.use(&fs, nullptr);
        d.addFiles({"file:///x.cue"});
        d.deliverOpen(0);
        queue.runPending();
        ASSERT_EQ(web.withCompletion.size(), 1u) << c.what;
        web.withCompletion[0].second(c.result);
        queue.runPending();
        EXPECT_EQ(d.pendingOpen().empty(), c.accepted) << c.what;
        // After a refusal the chain stays busy while it waits for its retry, so no other one can
        // start in between.
        EXPECT_EQ(d.openBusy(), !c.accepted) << c.what;
        EXPECT_EQ(queue.delayed().size(), c.accepted ? 0u : 1u) << c.what;
    }
}

TEST_F(DeliveryTest, RefusedFiveTimesThenAcceptedWithFreshKeysEachTime) {
    fs.file("/a.cue");
    fs.dir("/a");
    fs.file("/a/x.wav");
    open({"file:///a.cue"});
    for (int i = 0; i < 5; ++i) {
        answer(static_cast<std::size_t>(i), boolean(false));
        retry();
    }
    ASSERT_EQ(web.withCompletion.size(), 6u);
    answer(5, boolean(true));
    EXPECT_TRUE(queue.delayed().empty());
    std::set<std::string> all;
    for (std::size_t i = 0; i < 6; ++i) {
        auto k = keysOf(list(i));
        EXPECT_EQ(k.size(), 2u);
        all.insert(k.begin(), k.end());
        json l = list(i);
        // Looked up after the last attempt: the keys of the refused attempts still lead to their
        // files.
        EXPECT_EQ(keys.find(l[0]["key"]), std::optional<std::string>("/a.cue"));
        EXPECT_EQ(keys.find(l[0]["extra"][0]["key"]), std::optional<std::string>("/a/x.wav"));
    }
    // Each attempt makes one key for the show file and one for its sound, so six attempts give 6 x
    // 2 = 12 if none is used again.
    EXPECT_EQ(all.size(), 12u);  // six different sets
}

TEST_F(DeliveryTest, AChainEndsAfterAttemptNinetyAndTheFilesWaitForTheNextOpen) {
    open({"file:///first.cue"});
    // Answers attempts 0 to 89 and fires a retry after each, which brings the total to 91. The
    // refusal of number 90 is the first that sets up no retry.
    for (int n = 0; n < 90; ++n) {
        answer(static_cast<std::size_t>(n), boolean(false));
        retry();
    }
    ASSERT_EQ(web.withCompletion.size(), 91u);
    answer(90, boolean(false));
    EXPECT_TRUE(queue.delayed().empty());
    EXPECT_FALSE(delivery.openBusy());
    EXPECT_EQ(delivery.pendingOpen().size(), 1u);

    // Opening another file starts a new chain with a fresh count, and the file left over goes
    // first because the queue keeps its order.
    open({"file:///second.cue"});
    ASSERT_EQ(web.withCompletion.size(), 92u);
    EXPECT_EQ(names(list(91)), (std::vector<std::string>{"first.cue", "second.cue"}));
}

TEST_F(DeliveryTest, AFileOpenedWhileAChainWaitsTravelsWithItsNextAttempt) {
    open({"file:///a.cue"});
    answer(0, boolean(false));
    open({"file:///b.cue"});  // the chain is waiting for its retry: no second chain
    EXPECT_EQ(web.withCompletion.size(), 1u);
    retry();
    ASSERT_EQ(web.withCompletion.size(), 2u);
    // The list is built anew from the queue for each attempt, so the retry carries the file that
    // came in meanwhile.
    EXPECT_EQ(names(list(1)), (std::vector<std::string>{"a.cue", "b.cue"}));
    answer(1, boolean(true));
    EXPECT_TRUE(delivery.pendingOpen().empty());
    EXPECT_TRUE(queue.delayed().empty());
}

TEST_F(DeliveryTest, AFileOpenedWhileTheAnswerIsOutstandingIsDeliveredInANewChain) {
    open({"file:///a.cue"});
    open({"file:///late.cue"});  // the page has the list but has not answered
    EXPECT_EQ(web.withCompletion.size(), 1u);
    answer(0, boolean(true));
    // Only what the page saw left the queue; the late file went out at once in a chain of its own.
    EXPECT_EQ(delivery.pendingOpen(), (std::vector<std::string>{"/late.cue"}));
    // The new chain starts from the accepted answer itself, without the one-second delay;
    // delayed() stays empty.
    ASSERT_EQ(web.withCompletion.size(), 2u);
    EXPECT_EQ(names(list(1)), (std::vector<std::string>{"late.cue"}));
    EXPECT_TRUE(delivery.openBusy());
    EXPECT_TRUE(queue.delayed().empty());
    answer(1, boolean(true));
    EXPECT_TRUE(delivery.pendingOpen().empty());
    EXPECT_FALSE(delivery.openBusy());
}

TEST_F(DeliveryTest, AnAttemptToAPageThatWentAwayEndsUnacceptedAndTheNextChainCarriesItsFiles) {
    // The page's process died with the answer outstanding: the engine may never call the completion.
    open({"file:///a.cue"});
    ASSERT_EQ(web.withCompletion.size(), 1u);
    // Ends the chain without an answer: it is no longer busy, but the queue is kept. Without this
    // call a lost completion would block every later delivery.
    delivery.pageGone();
    EXPECT_FALSE(delivery.openBusy()) << "not busy for ever";
    EXPECT_EQ(delivery.pendingOpen(), (std::vector<std::string>{"/a.cue"}));
    // The next page of the server starts a chain that carries them.
    delivery.deliverOpen(0);
    queue.runPending();
    ASSERT_EQ(web.withCompletion.size(), 2u);
    EXPECT_EQ(names(list(1)), (std::vector<std::string>{"a.cue"}));
    // A completion of the ended attempt that comes late counts for nothing.
    answer(0, boolean(true));
    // The answer belongs to the first attempt, so it may neither empty the queue nor end the chain
    // that is running now. Only the second attempt's own answer does that.
    EXPECT_EQ(delivery.pendingOpen().size(), 1u);
    EXPECT_TRUE(delivery.openBusy());
    answer(1, boolean(true));
    EXPECT_TRUE(delivery.pendingOpen().empty());
}

TEST_F(DeliveryTest, ARetryOfAChainWhosePageWentAwayNeverFires) {
    open({"file:///a.cue"});
    answer(0, boolean(false));
    ASSERT_EQ(queue.delayed().size(), 1u);
    delivery.pageGone();
    delivery.deliverOpen(0);  // the next page's chain
    queue.runPending();
    ASSERT_EQ(web.withCompletion.size(), 2u);
    // The old retry is still in the queue and does run, but must find that its chain is over.
    // Otherwise the same file would be on its way twice.
    queue.fireDelayed(0);     // the old chain's retry
    queue.runPending();
    EXPECT_EQ(web.withCompletion.size(), 2u) << "one chain at a time";
}

TEST_F(DeliveryTest, DescriptionRunsOnTheWorkerAndLateFilesStayQueued) {
    // The description is held back here, which opens the gap between asking for delivery and
    // evaluating the script that the other tests pass through unseen.
    HeldWorker worker;
    delivery.use(&fs, &worker);
    delivery.addFiles({"file:///a.cue"});
    delivery.deliverOpen(0);
    queue.runPending();
    EXPECT_TRUE(web.withCompletion.empty());  // nothing evaluated before the description is done
    EXPECT_EQ(worker.tasks.size(), 1u);
    delivery.addFiles({"file:///b.cue"});
    delivery.deliverOpen(0);  // the chain is busy describing
    EXPECT_EQ(worker.tasks.size(), 1u);
    EXPECT_EQ(keys.size(), 0u);  // keys are entered on the main thread
    worker.runAll();
    // The worker has finished, but its result still waits in the main queue. The keys are entered
    // only when that runs, so OpenKeys is touched from one thread.
    EXPECT_EQ(keys.size(), 0u);
    queue.runPending();
    EXPECT_EQ(keys.size(), 1u);
    ASSERT_EQ(web.withCompletion.size(), 1u);
    EXPECT_EQ(names(list(0)), (std::vector<std::string>{"a.cue"}));
    // Accepting the first list starts a chain for b.cue, which goes through the worker and the
    // main queue again before the page sees it.
    answer(0, boolean(true));
    worker.runAll();
    queue.runPending();
    ASSERT_EQ(web.withCompletion.size(), 2u);
    EXPECT_EQ(names(list(1)), (std::vector<std::string>{"b.cue"}));
}

TEST_F(DeliveryTest, NamesThatAreNotUtf8StillReachThePage) {
    open({"file:///shows/bad%FFname.cue"});
    ASSERT_EQ(web.withCompletion.size(), 1u);
    json l = list(0);
    // The byte 0xFF can't occur in UTF-8, and the JSON library by default throws when it writes
    // such a string. The page therefore gets the replacement character U+FFFD in the name, while
    // the key still leads to the path with the original byte.
    EXPECT_EQ(l[0]["name"], "bad\xEF\xBF\xBDname.cue");
    EXPECT_EQ(keys.find(l[0]["key"]), std::optional<std::string>("/shows/bad\xFFname.cue"));
}

TEST(OpenedFilesDelegate, OpeningRaisesTheWindowEvenWithoutFiles) {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    auto values = makeLaunchValues("cue.example", std::nullopt, "/j", "/z");
    auto app = std::make_shared<AppDelegate>(values, shell, sys, queue, Services{}, std::nullopt);
    app->applicationDidFinishLaunching();
    queue.runPending();
    // Forgets what launching did, so the comparison below sees only the calls made by openURLs.
    shell.calls.clear();
    app->openURLs({"https://cue.example/x"});
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"activate"}));
    EXPECT_TRUE(shell.webHost.withCompletion.empty());
    EXPECT_TRUE(app->openDelivery.pendingOpen().empty());
}

TEST(OpenedFilesDelegate, StreamingAddressesOnlyForOwnPagesAndKnownKeys) {
    FakeShell shell;
    FakeSystem sys;
    ManualMainQueue queue;
    auto values = makeLaunchValues("cue.example", std::nullopt, "/j", "/z");
    AppDelegate app(values, shell, sys, queue, Services{}, std::nullopt);
    // Entered by hand under a short name in place of a delivery. The lookup doesn't need the key
    // to be a UUID.
    app.openKeys.put("K1", "/shows/a.mp4");
    struct Case {
        const char* uri;
        const char* view;
        bool found;
    } cases[] = {
        {"orvell-file://open/K1", "https://cue.example/cue/", true},
        {"orvell-file://open/K1?t=3", "https://cue.example/cue/x.html#a", true},
        {"orvell-file://open/K2", "https://cue.example/cue/", false},
        {"orvell-file://open/K1", "http://cue.example/cue/", false},
        {"orvell-file://open/K1", "https://other.example/cue/", false},
        {"orvell-file://open/K1", "about:blank", false},
        {"orvell-file://open//shows/a.mp4", "https://cue.example/cue/", false},
        {"orvell-file://other/K1", "https://cue.example/cue/", false},
    };
    // Both sides have to fit: the address must name a known key under the host open, its query
    // being ignored, and the view must show an https page of the server. A path in place of the
    // key finds nothing, so a page can reach only files it was given a key for.
    for (const auto& c : cases)
        EXPECT_EQ(app.fileForAddress(c.uri, c.view).has_value(), c.found) << c.uri << " from " << c.view;
    EXPECT_EQ(app.fileOrigin(), "https://cue.example");
}

TEST(PosixFiles, DeepEnumerationOfARealFolder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvell-unit-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // buffer, and root can be copied only afterwards.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    std::string root = tmpl;
    auto touch = [](const std::string& p, const std::string& data = "x") { std::ofstream(p) << data; };
    ::mkdir((root + "/gala").c_str(), 0755);
    ::mkdir((root + "/gala/sub").c_str(), 0755);
    ::mkdir((root + "/gala/.hid").c_str(), 0755);
    touch(root + "/gala.cue", "12345");
    touch(root + "/gala/b.MP3");
    touch(root + "/gala/a.wav");
    touch(root + "/gala/sub/c.png");
    touch(root + "/gala/.hidden.wav");
    touch(root + "/gala/.hid/d.wav");
    touch(root + "/gala/notes.txt");
    // A link back up must not be followed into a loop.
    ASSERT_EQ(::symlink(root.c_str(), (root + "/gala/loop").c_str()), 0);

    PosixFileSystem fs;
    auto d = describeOpened({root + "/gala.cue"}, fs);
    ASSERT_TRUE(d.script);
    json l = listOf(*d.script);
    EXPECT_EQ(l[0]["size"], 5);
    // Ordered by name, although b.MP3 was created before a.wav. The file in the subfolder comes
    // last.
    EXPECT_EQ(names(l[0]["extra"]), (std::vector<std::string>{"a.wav", "b.MP3", "c.png"}));
    // One key for gala.cue and one for each of the three media files.
    EXPECT_EQ(d.keys.size(), 4u);
    // A folder that doesn't exist gives an empty optional, not an empty list.
    EXPECT_FALSE(enumerateDeep(fs, root + "/nothing-here"));

    // Removes the link itself and doesn't follow it, so the loop does no harm here.
    std::filesystem::remove_all(root);
}

TEST(FileWorker, RunsTasksInOrderOffTheCallingThread) {
    // Declared outside the block that holds the worker, since its tasks use these objects by
    // reference and they must outlive it.
    std::mutex m;
    std::condition_variable done;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        ThreadWorker worker("orvell.test");
        // The tasks take i by value, because the loop has moved on by the time they run.
        for (int i = 0; i < 50; ++i)
            worker.run([&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
                done.notify_all();
            });
        std::unique_lock lock(m);
        // The condition is checked under the lock before each wait, so the test doesn't hang if
        // all 50 tasks finish first. The lock was declared after the worker and is released before
        // it, so the mutex is free when the worker is destroyed.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 50; }));
    }
    std::vector<int> want(50);
    for (int i = 0; i < 50; ++i) want[i] = i;
    EXPECT_EQ(order, want);
    // One thread id for all tasks, and below, not the id of the thread that queued them.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}
