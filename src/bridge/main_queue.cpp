/*
 * Tasks wait in two deques under one mutex until the caller drains them. Posting just appends, and
 * runPending takes from the front. No clock runs: fireDelayed ignores the stored delay.
 */
#include "bridge/main_queue.h"

namespace orvell {

void ManualMainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void ManualMainQueue::postAfter(double seconds, Task task) {
    std::lock_guard lock(mutex_);
    delayed_.push_back({seconds, std::move(task)});
}

std::size_t ManualMainQueue::runPending() {
    std::size_t ran = 0;
    for (;;) {
        Task next;
        {
            // Released before the task runs, since a task that posts locks this mutex again.
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            next = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (next) next();
        ++ran;
    }
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void ManualMainQueue::fireDelayed(std::size_t index) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (index >= delayed_.size()) return;
        task = std::move(delayed_[index].task);
        delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(index));
        // Joins the back: with A and B already queued, the order is A, B, then this task.
        tasks_.push_back(std::move(task));
    }
    runPending();
}

}  // namespace orvell
