// The main queue on a real GLib main loop (no display needed).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_main_queue.h"

using namespace orvell;

namespace {
// Iterates without blocking, so the deadline is checked even when no source is ready. It does not
// report a timeout; callers must assert their condition afterwards.
void runUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    gint64 end = g_get_monotonic_time() + gint64{timeoutMs} * 1000;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
}
}  // namespace

TEST(GtkMainQueue, NeverInlineAndFifoAcrossThreads) {
    GtkMainQueue queue;
    bool ran = false;
    queue.post([&] { ran = true; });
    // The main context has not been iterated yet, so a task that has run by now can only have run
    // inside post().
    EXPECT_FALSE(ran) << "post() must only queue";

    // Four threads post numbered tasks; each thread's tasks must run in its own order, and every task
    // runs exactly once, on this thread.
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    auto mainThread = std::this_thread::get_id();
    std::atomic<bool> offThread{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                queue.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread) offThread = true;
                    // The inner vectors have no lock: they rely on tasks running on the main
                    // thread alone.
                    seen[t].push_back(i);
                    ++total;
                });
        });
    }
    // Joining first means all 80000 tasks are queued before the loop turns, so post() must not
    // wait for its task.
    for (auto& th : threads) th.join();
    runUntil([&] { return total == kThreads * kEach; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(GtkMainQueue, TasksPostedByTasksRunAfterThoseAlreadyQueued) {
    GtkMainQueue queue;
    std::vector<int> order;
    queue.post([&] {
        order.push_back(1);
        // Posted while task 2 is already waiting, so it has to come out third.
        queue.post([&] { order.push_back(3); });
    });
    queue.post([&] { order.push_back(2); });
    runUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(GtkMainQueue, DelayedTasksWaitAtLeastTheirDelay) {
    GtkMainQueue queue;
    gint64 start = g_get_monotonic_time();
    gint64 ranAt = 0;
    queue.postAfter(0.2, [&] { ranAt = g_get_monotonic_time(); });
    runUntil([&] { return ranAt != 0; });
    ASSERT_NE(ranAt, 0);
    // The delay is given in seconds and the clock counts microseconds: 0.2 s is 200000.
    EXPECT_GE(ranAt - start, 200000);
}
