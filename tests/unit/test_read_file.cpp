/*
 * Checks that files opened under a key are read in chunks, from the JSON request through
 * Dispatcher to the script text a fake web host records. The fixture's tests come in two modes:
 * the reply is made inside dispatch, or it passes through a held worker and a manual queue whose
 * steps the test runs itself. Keys go into the shared OpenKeys before a request names them, and
 * read() drives one request to its bare JSON answer. The files are real ones in a temporary
 * folder, because links, renames and replaced files decide what a key may still read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "router/dispatcher.h"
#include "fakes.h"
#include "files/open_delivery.h"

using namespace orvell;
using namespace orvell::testing;
using nlohmann::json;

namespace {
// Holds the reads until the test lets them run.
struct HeldWorker final : Worker {
    // run() only stores the task here, so a reply that shows up before the test runs it must have
    // come from the calling thread.
    std::vector<std::function<void()>> tasks;
    void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
};

// The parameter picks the mode: false leaves fileWorker and alive unset in the targets, true sets
// both.
struct ReadFileTest : ::testing::TestWithParam<bool> {
    std::string dir;
    std::string path;
    FakeWebHost web;
    ManualMainQueue queue;
    OpenKeys keys;
    std::unique_ptr<Dispatcher> d;
    HeldWorker worker;
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    void SetUp() override {
        char tmpl[] = "/tmp/orvell-read-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so the template has to be a
        // writable array rather than a string literal.
        dir = ::mkdtemp(tmpl);
        path = dir + "/show.cue";
        // The temporary stream closes at the end of this statement, so the ten bytes are in the
        // file before a key is made for it.
        std::ofstream(path, std::ios::binary) << "0123456789";  // ten bytes
        keys.put("K", path);
        // GONE names a path that was never created and DIR names a folder, so both are known keys
        // with no ordinary file behind them.
        keys.put("GONE", dir + "/missing.cue");
        keys.put("DIR", dir);
        BridgeTargets t;
        t.web = &web;
        t.queue = &queue;
        t.openKeys = &keys;
        if (GetParam()) {
            t.fileWorker = &worker;
            t.alive = alive;
        }
        d = std::make_unique<Dispatcher>(t);
    }
    void TearDown() override {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    // Sends one request and returns the JSON its reply carries, or "<no reply>". The fields of
    // extra are merged over the base body, and old replies are cleared first so that back()
    // belongs to this request.
    std::string read(const json& extra) {
        json body = {{"op", "readFile"}, {"id", 1}};
        body.update(extra);
        web.evaluated.clear();
        d->dispatch("native", body);
        if (GetParam()) {
            // Nothing is read on the main thread: the reply comes once the worker and then the queue ran.
            if (!worker.tasks.empty()) {
                EXPECT_TRUE(web.evaluated.empty()) << body.dump();
                // The tasks are moved out before they run, so one that queued another would not
                // disturb the loop; clear() gives the moved-from vector a definite state.
                auto tasks = std::move(worker.tasks);
                worker.tasks.clear();
                for (auto& task : tasks) task();
                // The worker has finished but the reply must still be waiting in the queue, since
                // script goes to the page from the main thread.
                EXPECT_TRUE(web.evaluated.empty()) << body.dump();
                queue.runPending();
            }
        }
        if (web.evaluated.empty()) return "<no reply>";
        // The 1 matches the id in the body above. A reply is this prefix, the JSON and a closing
        // parenthesis, and the final minus 1 drops that parenthesis.
        const std::string prefix = "window.__macNet&&__macNet._res(1,";
        return web.evaluated.back().substr(prefix.size(), web.evaluated.back().size() - prefix.size() - 1);
    }
};
}  // namespace

// A range reaching past the end is cut to what exists: offset 8 with length 4 gives the two bytes
// "89". An unknown key gets an error reply, while a request with no key gets none. Fractions are
// cut off, so 2.9 and 3.9 read three bytes from offset 2.
TEST_P(ReadFileTest, ChunksByOffsetAndLength) {
    struct Case { json args; std::string want; };
    const Case cases[] = {
        {{{"key", "K"}, {"len", 4}}, R"({"b64":"MDEyMw=="})"},                 // "0123"
        {{{"key", "K"}, {"off", 8}, {"len", 4}}, R"({"b64":"ODk="})"},         // short at the end
        {{{"key", "K"}, {"off", 10}, {"len", 4}}, R"({"b64":""})"},            // at the end
        {{{"key", "K"}, {"off", 11}, {"len", 4}}, R"({"b64":""})"},            // past the end
        {{{"key", "K"}, {"off", 18446744073709551615ull}, {"len", 4}}, R"({"b64":""})"},
        {{{"key", "K"}, {"off", -1}, {"len", 4}}, R"({"b64":""})"},            // wraps far past the end
        {{{"key", "K"}}, R"({"b64":""})"},                                     // len 0
        {{{"key", "K"}, {"len", -5}}, R"({"b64":""})"},
        {{{"key", "K"}, {"off", 2.9}, {"len", 3.9}}, R"({"b64":"MjM0"})"},     // "234"
        {{{"key", "K"}, {"off", "2"}, {"len", 3}}, R"({"b64":"MDEy"})"},       // text offset is absent: 0
        {{{"key", "K"}, {"len", 9223372036854775807ll}}, R"({"b64":"MDEyMzQ1Njc4OQ=="})"},
        {{{"key", "DIR"}, {"len", 4}}, R"({"b64":""})"},                       // a folder reads as nothing
        {{{"key", "NOPE"}, {"len", 4}}, R"({"error":"파일을 읽지 못했어요"})"},
        {{{"key", "GONE"}, {"len", 4}}, R"({"error":"파일을 읽지 못했어요"})"},
        {{{"len", 4}}, "<no reply>"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << c.args.dump();
}

TEST_P(ReadFileTest, OverlappingReadsLeaveNothingOpen) {
    // F_GETFD fails on a number that is not open and changes nothing on one that is, so this
    // counts the open descriptors below 1024. A descriptor left behind by a read would raise the
    // second count.
    auto openFds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    };
    int before = openFds();
    EXPECT_EQ(read({{"key", "K"}, {"off", 0}, {"len", 6}}), R"({"b64":"MDEyMzQ1"})");
    EXPECT_EQ(read({{"key", "K"}, {"off", 3}, {"len", 6}}), R"({"b64":"MzQ1Njc4"})");
    EXPECT_EQ(openFds(), before);
}

namespace {
// Truncating keeps the same inode, so writing over an existing path changes the file's content and
// not which file it is.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
}  // namespace

// A key names the file it was made for: whatever takes its place afterwards reads as a file that cannot be
// opened, and a file changed where it lies (the same file) reads as it is now.
TEST_P(ReadFileTest, AKeyReadsOnlyTheFileItWasMadeFor) {
    const std::string secret = dir + "/secret", other = dir + "/other";
    const std::string error = R"({"error":"파일을 읽지 못했어요"})";
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros need that; a failed one leaves the lambda only,
        // and the loop carries on to the read.
        std::function<void(const std::string& file)> change;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const std::string&) {}, R"({"b64":"T1JJR0lOQUw="})"},
        {"written where it lies", [](const std::string& f) { write(f, "CHANGED!"); }, R"({"b64":"Q0hBTkdFRCE="})"},
        {"a link swapped in", [&](const std::string& f) { ::unlink(f.c_str()); ASSERT_EQ(::symlink(secret.c_str(), f.c_str()), 0); }, error},
        {"another file renamed over it", [&](const std::string& f) { write(other, "SECRET!!"); ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0); }, error},
        {"a hard link of another file renamed over it",
         [&](const std::string& f) { ASSERT_EQ(::link(secret.c_str(), other.c_str()), 0); ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0); }, error},
        // The freed inode number often goes to the next file made: the birth time tells them apart.
        {"removed and made again", [](const std::string& f) { ::unlink(f.c_str()); write(f, "SECRET!!"); }, error},
        {"removed", [](const std::string& f) { ::unlink(f.c_str()); }, error},
        {"its folder swapped for a link to another",
         [&](const std::string& f) {
             // For the last case the folder is show-7: it is removed first, as symlink fails on a
             // name that exists, and then the same path leads into show-7-elsewhere.
             std::string folder = f.substr(0, f.rfind('/'));
             std::string elsewhere = folder + "-elsewhere";
             ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
             write(elsewhere + f.substr(f.rfind('/')), "SECRET!!");
             ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         }, error},
    };
    // Each case gets its own folder. The order matters too: the renames move "other" away, so the
    // name is free again when the hard link case calls link().
    for (std::size_t i = 0; i < cases.size(); ++i) {
        write(secret, "SECRET!!");
        std::string folder = dir + "/show-" + std::to_string(i);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string file = folder + "/intro.wav";
        write(file, "ORIGINAL");
        // The key must be made while the file is still the original, before change() runs, because
        // that is the moment it is bound.
        keys.put("B", file);
        cases[i].change(file);
        EXPECT_EQ(read({{"key", "B"}, {"len", 8}}), cases[i].want) << cases[i].what;
    }
    // Opened through a link: the file it named then, not what the link names later.
    write(secret, "SECRET!!");
    write(other, "ORIGINAL");
    std::string alias = dir + "/alias.wav";
    ASSERT_EQ(::symlink(other.c_str(), alias.c_str()), 0);
    keys.put("L", alias);
    EXPECT_EQ(read({{"key", "L"}, {"len", 8}}), R"({"b64":"T1JJR0lOQUw="})");
    ::unlink(alias.c_str());
    ASSERT_EQ(::symlink(secret.c_str(), alias.c_str()), 0);
    EXPECT_EQ(read({{"key", "L"}, {"len", 8}}), R"({"b64":"T1JJR0lOQUw="})") << "the link is not followed again";
    // TearDown removes show.cue and then an empty folder, so the rest has to go here. The
    // wildcards stand outside the quotes so that the shell expands them.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'/show-* '" + dir + "'/*-elsewhere '" + secret + "' '" + other + "' '" + alias + "'").c_str()), 0);
}

// Media found in a show folder: a link there may name a file inside the folder, never one elsewhere.
TEST_P(ReadFileTest, ShowMediaAreBoundInsideTheirFolder) {
    const std::string show = dir + "/gala", secret = dir + "/secret.txt";
    ASSERT_EQ(::mkdir(show.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((show + "/sub").c_str(), 0700), 0);
    write(show + "/a.wav", "ORIGINAL");
    write(secret, "SECRET!!");
    write(dir + "/gala.cue", "cue");
    // A relative target is resolved from the link's own folder: this one leads to gala/a.wav,
    // while ../secret.txt in gala leads out of it.
    ASSERT_EQ(::symlink("../a.wav", (show + "/sub/inside.wav").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (show + "/outside.wav").c_str()), 0);
    ASSERT_EQ(::symlink("../secret.txt", (show + "/relative.mp3").c_str()), 0);
    PosixFileSystem fs;
    // This d hides the fixture's dispatcher inside the test body; read() is a member and still
    // uses the dispatcher.
    auto d = describeOpened({dir + "/gala.cue"}, fs);
    ASSERT_TRUE(d.script);
    std::map<std::string, std::string> byName;
    for (auto& [key, file] : d.keys) {
        keys.put(key, file);
        byName[file.path.substr(file.path.rfind('/') + 1)] = key;
    }
    const std::string error = R"({"error":"파일을 읽지 못했어요"})";
    // Names come from file.path, so the key for inside.wav passes only if its path already ends in
    // a.wav, the name of its target.
    for (auto& [key, file] : d.keys) {
        std::string name = file.path.substr(file.path.rfind('/') + 1);
        std::string got = read({{"key", key}, {"len", 8}});
        if (name == "a.wav") EXPECT_EQ(got, R"({"b64":"T1JJR0lOQUw="})") << file.path;
        else if (name == "gala.cue") EXPECT_EQ(got, R"({"b64":"Y3Vl"})");
        else EXPECT_EQ(got, error) << file.path << " must not reach a file outside the folder";
        EXPECT_EQ(got.find("U0VDUkVU"), std::string::npos) << file.path;
    }
    EXPECT_EQ(d.keys.size(), 5u) << "the show file and four media names";
    // Not even the size of a file elsewhere: the records of the links out say 0.
    auto list = nlohmann::json::parse(d.script->substr(d.script->find('['), d.script->rfind(']') - d.script->find('[') + 1));
    // a.wav and the link to it both report 8, the length of "ORIGINAL".
    for (const auto& record : list[0]["extra"]) {
        std::string name = record["name"];
        EXPECT_EQ(record["size"], name == "outside.wav" || name == "relative.mp3" ? 0 : 8) << name;
    }
    ASSERT_EQ(std::system(("rm -rf '" + show + "' '" + secret + "' '" + dir + "/gala.cue'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(OnTheCallingThreadAndOnTheWorker, ReadFileTest, ::testing::Bool());

// Calls dispatch directly because read() would finish each request before the next, and here three
// must be pending together.
TEST_P(ReadFileTest, ChunksAnswerInOrderAndNotAfterTheOwnerIsGone) {
    if (!GetParam()) GTEST_SKIP() << "the worker's case";
    for (int id = 1; id <= 3; ++id)
        d->dispatch("native", json{{"op", "readFile"}, {"id", id}, {"key", "K"}, {"off", id}, {"len", 1}});
    ASSERT_EQ(worker.tasks.size(), 3u);
    for (auto& task : worker.tasks) task();
    queue.runPending();
    ASSERT_EQ(web.evaluated.size(), 3u);
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(web.evaluated[id - 1].rfind("window.__macNet&&__macNet._res(" + std::to_string(id) + ",", 0), 0u);
    // The owner ends while a read is on its way: its reply goes nowhere.
    web.evaluated.clear();
    // The three finished tasks are still in the vector, so only back(), the new one, is run.
    d->dispatch("native", json{{"op", "readFile"}, {"id", 4}, {"key", "K"}, {"len", 1}});
    worker.tasks.back()();
    // Dropped between the worker's step and the queue's, so whether the owner lives has to be
    // checked when the queued reply runs, not just when the read starts. The dispatcher must not
    // keep this object alive itself.
    alive.reset();
    queue.runPending();
    EXPECT_TRUE(web.evaluated.empty());
}

// add() makes a fresh key at each call, even for a path it already holds. In the pattern the 4 is
// the version digit, and 8, 9, A or B carries the variant bits.
TEST(OpenKeys, KeysAreUpperCaseVersion4Uuids) {
    OpenKeys keys;
    std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::string a = keys.add("/a"), b = keys.add("/a");
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(keys.find(a), "/a");
    EXPECT_FALSE(keys.find("x"));
}
