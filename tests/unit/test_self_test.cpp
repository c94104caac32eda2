/*
 * Checks how a self-test's outcome becomes text and how that text reaches its destination. The
 * first test compares values only; the others call writeTextAtomic on a regular file, a FIFO, a
 * symbolic link and /dev/stdout, then look at both the content and the kind of file left there.
 * Each of those works in a mkdtemp folder of its own, so the tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/self_test.h"
#include "app/shell.h"

using namespace orvell;

TEST(SelfTest, OutcomeText) {
    // With the first field true the text comes back unchanged, even when it starts with ERR
    // itself; the last case, where that field is false, gains the prefix "FAIL ".
    EXPECT_EQ(selfTestOutcome({true, "2", false, false, true}), "2");
    EXPECT_EQ(selfTestOutcome({true, R"({"a":1})", false, false, true}), R"({"a":1})");
    EXPECT_EQ(selfTestOutcome({true, "ERR Error: x", false, false, true}), "ERR Error: x");
    EXPECT_EQ(selfTestOutcome({false, "SyntaxError: Unexpected token", false, false, false}),
              "FAIL SyntaxError: Unexpected token");
}

TEST(SelfTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
    char tmpl[] = "/tmp/orvell-out-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/outcome";
    writeTextAtomic(path, "first");
    writeTextAtomic(path, "2");
    EXPECT_EQ(readWholeFile(path), "2");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must let other users read the outcome.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the outcome is in the folder.
    int entries = 0;
    // -A counts hidden files but not "." and "..", so a leftover temporary with a leading dot
    // would show up as well.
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
    // A plain open of a FIFO waits for the other end, so reading and writing need separate
    // threads. The reader gets its end of file once the writer closes.
    std::thread reader([&] { got = readWholeFile(fifo).value_or("<none>"); });
    writeTextAtomic(fifo, "ERR Error: x");
    reader.join();
    EXPECT_EQ(got, "ERR Error: x");
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}

TEST(SelfTest, LinksAreFollowedAndKept) {
    char tmpl[] = "/tmp/orvell-link-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string real = dir + "/real", link = dir + "/link";
    std::ofstream(real) << "old";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    writeTextAtomic(link, "new");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A rename onto the link's path
    // would have put a regular file there and left "old" in the target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readWholeFile(real), "new");
    ::unlink(link.c_str());
    ::unlink(real.c_str());
    ::rmdir(dir.c_str());
}

TEST(SelfTest, StandardOutputIsWrittenThroughTheOpenStream) {
    // Standard output redirected to a regular file that already holds text: the outcome is appended at the
    // stream's position and /dev/stdout stays what it was.
    char tmpl[] = "/tmp/orvell-stdout-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string file = dir + "/captured";
    struct stat before {};
    ASSERT_EQ(::lstat("/dev/stdout", &before), 0);
    // The redirection happens in a child, so descriptor 1 of the test runner stays as it is.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        (void)!::write(1, "log line\n", 9);
        writeTextAtomic("/dev/stdout", "2");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The log line takes 9 bytes, so the outcome starts at offset 9; truncating the file or
    // writing from its start would lose the log text.
    EXPECT_EQ(readWholeFile(file), "log line\n2");
    struct stat after {};
    ASSERT_EQ(::lstat("/dev/stdout", &after), 0);
    EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode));
    // An unchanged inode shows the entry was not replaced, even by another one of the same type.
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}
