#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/self_test.h"
#include "platform/shell.h"

using namespace orvell;

TEST(SelfTest, OutcomeText) {
    EXPECT_EQ(selfTestOutcome({true, "2", false, false, true}), "2");
    EXPECT_EQ(selfTestOutcome({true, R"({"a":1})", false, false, true}), R"({"a":1})");
    EXPECT_EQ(selfTestOutcome({true, "ERR Error: x", false, false, true}), "ERR Error: x");
    EXPECT_EQ(selfTestOutcome({false, "SyntaxError: Unexpected token", false, false, false}),
              "FAIL SyntaxError: Unexpected token");
}

TEST(SelfTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
    char tmpl[] = "/tmp/orvell-out-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/outcome";
    writeTextAtomic(path, "first");
    writeTextAtomic(path, "2");
    EXPECT_EQ(readWholeFile(path), "2");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the outcome is in the folder.
    int entries = 0;
    std::string cmd = "ls -A " + dir + " | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(std::fscanf(p, "%d", &entries), 1);
    ::pclose(p);
    EXPECT_EQ(entries, 1);
    // A folder that does not exist: ignored, nothing thrown.
    writeTextAtomic(dir + "/no/such/outcome", "x");
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

TEST(SelfTest, NonRegularTargetIsWrittenDirectly) {
    char tmpl[] = "/tmp/orvell-fifo-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = readWholeFile(fifo).value_or("<none>"); });
    writeTextAtomic(fifo, "ERR Error: x");
    reader.join();
    EXPECT_EQ(got, "ERR Error: x");
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}
