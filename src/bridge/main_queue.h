#pragma once
// The one road onto the main thread.
//
// Guarantees every realisation gives:
//  - never inline: post() only queues; the task runs later, from the main loop, never inside post();
//  - FIFO: tasks posted with post() run in the order they were posted, from any thread;
//  - postAfter() runs the task on the main thread no earlier than `seconds` from now.
// Device threads call post() and nothing else of the core.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvell {

using Task = std::function<void()>;

class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void post(Task task) = 0;
    virtual void postAfter(double seconds, Task task) = 0;
};

// A queue that tests drain by hand. post() is thread-safe; run tasks with runPending() on the test thread.
// Delayed tasks are kept apart with their delay so a test can check what was scheduled and fire it.
class ManualMainQueue final : public MainQueue {
public:
    struct Delayed {
        double seconds;
        Task task;
    };

    void post(Task task) override;
    void postAfter(double seconds, Task task) override;

    // Runs queued tasks (also those they post) until the queue is empty; returns how many ran.
    std::size_t runPending();
    std::size_t pendingCount() const;
    // Delayed tasks in the order they were scheduled. fireDelayed(i) moves one onto the queue and runs it.
    std::deque<Delayed>& delayed() { return delayed_; }
    void fireDelayed(std::size_t index);

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    std::deque<Delayed> delayed_;
};

}  // namespace orvell
