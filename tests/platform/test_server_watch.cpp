// The watch for a sound server's socket, on a real PulseAudio mainloop (no server needed) and a real folder.
#include <gtest/gtest.h>
#include <pulse/thread-mainloop.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/pulse/server_watch.h"

using namespace orvell;
namespace fs = std::filesystem;

TEST(ServerSocket, OfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"unix:/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"{2f1e0a}unix:/tmp/p/native", "/tmp/p/native"},
        {"tcp:127.0.0.1:4713", ""},
        {"tcp6:[::1]", ""},
        {"localhost", ""},
        {"unix:/a/native tcp:host", ""},
        {"unix:relative/native", ""},
        {"{unclosed", ""},
        {"", ""},
    };
    for (auto [server, socket] : cases) EXPECT_EQ(unixSocketOf(server), socket) << server;
}

namespace {
struct Loop {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    Loop() { pa_threaded_mainloop_start(loop); }
    ~Loop() {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
    void lock() { pa_threaded_mainloop_lock(loop); }
    void unlock() { pa_threaded_mainloop_unlock(loop); }
};

struct Told {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void operator()() {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    // Waits for the count to pass `seen` (an event that is due arrives in microseconds; the limit only
    // keeps a broken watch from hanging the test).
    bool after(int seen) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return count > seen; });
    }
    int now() {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
};

int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 4);
    return fd;
}
}  // namespace

TEST(ServerSocketWatch, TellsTheSocketMadeAgainAndTheFolderGone) {
    char base[] = "/tmp/orvell-watch-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    const std::string folder = std::string(base) + "/pulse", socket = folder + "/native";
    Loop loop;
    Told told;
    auto watch = std::make_unique<ServerSocketWatch>(pa_threaded_mainloop_get_api(loop.loop), [&] { told(); });

    loop.lock();
    EXPECT_FALSE(watch->arm(socket)) << "no folder yet: nothing to watch";
    EXPECT_FALSE(watch->watching());
    loop.unlock();

    fs::create_directory(folder);
    loop.lock();
    ASSERT_TRUE(watch->arm(socket));
    EXPECT_TRUE(watch->watching());
    loop.unlock();
    // Other files of the folder (the server's pid file, a lock) tell nothing.
    { FILE* f = std::fopen((folder + "/pid").c_str(), "w"); std::fclose(f); }
    fs::create_directory(folder + "/native.d");
    int fd = listenAt(socket);
    ASSERT_TRUE(told.after(0));
    EXPECT_EQ(told.now(), 1);
    loop.lock();
    EXPECT_FALSE(watch->watching()) << "the socket is there: whether it answers, only a look tells";
    loop.unlock();
    close(fd);
    unlink(socket.c_str());

    // Watched again (kept, not made twice), the socket made under another name and moved into place.
    loop.lock();
    ASSERT_TRUE(watch->arm(socket));
    EXPECT_TRUE(watch->watching());
    loop.unlock();
    fd = listenAt(folder + "/native.tmp");
    rename((folder + "/native.tmp").c_str(), socket.c_str());
    ASSERT_TRUE(told.after(1));
    close(fd);
    unlink(socket.c_str());

    // The folder removed: said, and nothing watched any more.
    int seen = told.now();
    fs::remove_all(folder);
    ASSERT_TRUE(told.after(seen));
    loop.lock();
    EXPECT_FALSE(watch->watching());
    loop.unlock();
    // Made again: a new arm watches it.
    fs::create_directory(folder);
    loop.lock();
    ASSERT_TRUE(watch->arm(socket));
    EXPECT_TRUE(watch->watching());
    watch->disarm();
    EXPECT_FALSE(watch->watching());
    watch.reset();
    loop.unlock();
    fs::remove_all(base);
}
