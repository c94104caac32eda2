/*
 * Runs queued tasks one by one on a single thread. The mutex guards the queue and the stop flag;
 * the destructor sets that flag, wakes the loop and joins.
 */
#include "files/worker.h"

#include <pthread.h>

namespace orvell {

ThreadWorker::~ThreadWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ThreadWorker::run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
}

void ThreadWorker::loop() {
    // Linux rejects thread names longer than 15 bytes, so the name is cut.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The lock is already released, so more tasks can be queued while this one runs.
        try {
            task();
        } catch (...) {
            // A failed task must not take the worker down; its result simply never arrives.
        }
    }
}

}  // namespace orvell
