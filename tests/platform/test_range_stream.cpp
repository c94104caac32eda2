// The range stream of opened files on a real GLib main loop, read as the web engine reads it: 8 KiB at a
// time, asynchronously.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/range_stream.h"

using namespace orvell;

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<char>& bytes) {
        char name[] = "/tmp/orvell-range-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    int open() const { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
};

std::vector<char> pattern(std::size_t n) {
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    return v;
}

struct Reader {
    explicit Reader(GInputStream* s) : stream(s) {}
    GInputStream* stream;
    GCancellable* cancellable = nullptr;
    std::vector<char> got;
    GError* error = nullptr;
    bool done = false;
    char buffer[8192] = {};
    // Called between reads, for what a test does while the answer is under way.
    std::function<void(Reader&)> between;

    void next() {
        g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable, &Reader::onRead,
                                  this);
    }
    static void onRead(GObject*, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reader*>(data);
        gssize n = g_input_stream_read_finish(r->stream, result, &r->error);
        if (n <= 0) {
            r->done = true;
            return;
        }
        r->got.insert(r->got.end(), r->buffer, r->buffer + n);
        if (r->between) r->between(*r);
        r->next();
    }
};

std::vector<char> readAll(GInputStream* stream, GError** error = nullptr,
                          std::function<void(Reader&)> between = {}) {
    Reader r(stream);
    r.between = std::move(between);
    r.next();
    gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!r.done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(r.done);
    if (error) *error = r.error;
    else if (r.error) ADD_FAILURE() << r.error->message;
    return r.got;
}

}  // namespace

// Whole files and ranges of them, across block edges, come back byte for byte and end where they should.
TEST(RangeStream, RangesComeBackExactly) {
    const std::size_t mib = 1 << 20;
    auto bytes = pattern(3 * mib + 12345);
    TempFile file(bytes);
    struct Case {
        std::size_t offset, length;
    } cases[] = {
        {0, bytes.size()}, {100000, 2 * mib + 1}, {mib - 1, 2}, {bytes.size() - 10, 10}, {0, 0}, {5, 8192},
    };
    for (const auto& c : cases) {
        GInputStream* s = newRangeStream(file.open(), c.offset, c.length);
        auto got = readAll(s);
        EXPECT_TRUE(got == std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length)))
            << c.offset << "+" << c.length << ": got " << got.size();
        g_object_unref(s);
    }
}

// A file cut short while it is being read ends the answer early, without an error and without bytes that
// are not in the file (a read racing with the cut may see the cut part as zeros).
TEST(RangeStream, AFileCutShortEndsTheAnswer) {
    const std::size_t mib = 1 << 20;
    auto bytes = pattern(4 * mib);
    TempFile file(bytes);
    GInputStream* s = newRangeStream(file.open(), 0, bytes.size());
    bool cut = false;
    auto got = readAll(s, nullptr, [&](Reader& r) {
        if (!cut && r.got.size() >= mib / 2) {
            cut = true;
            ASSERT_EQ(truncate(file.path.c_str(), static_cast<off_t>(mib + mib / 2)), 0);
        }
    });
    // At most the blocks read before the cut (64 KiB, then 1 MiB at a time, one ahead), then what is left.
    EXPECT_LE(got.size(), 2 * mib + (64 << 10));
    EXPECT_GE(got.size(), mib + mib / 2 - 1);
    auto miss = std::mismatch(got.begin(), got.end(), bytes.begin());
    EXPECT_TRUE(miss.first == got.end()) << "byte " << (miss.first - got.begin()) << " of " << got.size()
                                         << " is not the file's";
    g_object_unref(s);
}

// A stream dropped while the next block is being read ahead goes away once that read is over, and a read
// after a failed one gets the failure, with what was read before it.
TEST(RangeStream, DroppedWhileReadingAhead) {
    auto bytes = pattern(3 << 20);
    TempFile file(bytes);
    for (int i = 0; i < 10; ++i) {
        GInputStream* s = newRangeStream(file.open(), 0, bytes.size());
        // The last reference goes with the read-ahead once its answer is back on this thread.
        std::atomic<bool> alive{true};
        g_object_weak_ref(
            G_OBJECT(s), +[](gpointer data, GObject*) { static_cast<std::atomic<bool>*>(data)->store(false); },
            &alive);
        struct One {
            bool done = false;
            gssize n = 0;
        } one;
        char buffer[8192];
        g_input_stream_read_async(s, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
                                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                                      auto* o = static_cast<One*>(data);
                                      o->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                                      o->done = true;
                                  },
                                  &one);
        gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (!one.done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(one.done);
        EXPECT_EQ(one.n, 8192);
        EXPECT_EQ(std::memcmp(buffer, bytes.data(), 8192), 0);
        // The next block is on its way now; nothing of the stream's own is pending.
        EXPECT_TRUE(g_input_stream_close(s, nullptr, nullptr));
        g_object_unref(s);
        while (alive && g_get_monotonic_time() < end) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
        EXPECT_FALSE(alive) << "the stream went away once its last read was over";
    }
}

TEST(RangeStream, AFailedReadIsReported) {
    int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    GInputStream* s = newRangeStream(dir, 0, 4096);
    GError* error = nullptr;
    auto got = readAll(s, &error);
    EXPECT_TRUE(got.empty());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY)) << error->message;
    g_error_free(error);
    g_object_unref(s);
}

namespace {

// A reader that confirms only when the test says so.
struct Confirmations {
    std::vector<std::function<void(bool)>> asked;
    RangeConfirm confirm() {
        return [this](std::function<void(bool)> taken) { asked.push_back(std::move(taken)); };
    }
    void answerAll(bool taken) {
        auto now = std::move(asked);
        asked.clear();
        for (auto& a : now) a(taken);
    }
};

void runUntilIdle(gint64 quietUs = 50000) {
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    gint64 quietSince = g_get_monotonic_time();
    while (g_get_monotonic_time() < end && g_get_monotonic_time() - quietSince < quietUs) {
        if (g_main_context_iteration(nullptr, FALSE)) {
            quietSince = g_get_monotonic_time();
        } else {
            g_usleep(1000);
        }
    }
}

}  // namespace

// The engine gets no more than the in-flight bound beyond what the reader confirmed, whatever its pace; each
// confirmation lets it go on, and the whole range still comes back byte for byte.
TEST(RangeStream, HandsOutNoMoreThanConfirmedPlusTheBound) {
    auto bytes = pattern(9 << 20);
    TempFile file(bytes);
    Confirmations c;
    GInputStream* s = newRangeStream(file.open(), 0, bytes.size(), c.confirm());
    Reader r(s);
    r.next();
    std::size_t confirmedUpTo = 0;
    int rounds = 0;
    while (!r.done && rounds++ < 1000) {
        runUntilIdle();
        ASSERT_LE(r.got.size(), confirmedUpTo + kRangeInFlight + 8192) << "round " << rounds;
        if (r.done) break;
        ASSERT_FALSE(c.asked.empty()) << "stalled at " << r.got.size() << " with nothing to confirm";
        confirmedUpTo = r.got.size();
        c.answerAll(true);
    }
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, nullptr);
    EXPECT_TRUE(r.got == bytes) << r.got.size();
    EXPECT_GT(rounds, 3) << "the reader was held back on the way";
    g_object_unref(s);
}

// A read that waits for a confirmation ends at once when the engine cancels it, and so does every later
// one; a reader that can no longer confirm gets an error, not the end of the answer.
TEST(RangeStream, CancelledOrLostWhileWaiting) {
    auto bytes = pattern(6 << 20);
    TempFile file(bytes);
    for (bool cancel : {true, false}) {
        Confirmations c;
        GInputStream* s = newRangeStream(file.open(), 0, bytes.size(), c.confirm());
        std::atomic<bool> alive{true};
        g_object_weak_ref(
            G_OBJECT(s), +[](gpointer data, GObject*) { static_cast<std::atomic<bool>*>(data)->store(false); },
            &alive);
        Reader r(s);
        r.cancellable = g_cancellable_new();
        r.next();
        runUntilIdle();
        ASSERT_FALSE(r.done);
        EXPECT_LE(r.got.size(), kRangeInFlight + 8192);
        if (cancel) {
            g_cancellable_cancel(r.cancellable);
        } else {
            c.answerAll(false);
        }
        runUntilIdle();
        ASSERT_TRUE(r.done);
        ASSERT_NE(r.error, nullptr);
        EXPECT_TRUE(g_error_matches(r.error, G_IO_ERROR, cancel ? G_IO_ERROR_CANCELLED : G_IO_ERROR_CONNECTION_CLOSED))
            << r.error->message;
        g_clear_error(&r.error);
        // Confirmations asked for earlier still come back; then the stream goes away.
        c.answerAll(true);
        g_object_unref(s);
        runUntilIdle();
        EXPECT_FALSE(alive);
        g_object_unref(r.cancellable);
    }
}
