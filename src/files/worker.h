#pragma once
// A place to run work that may wait on the disk, away from the main thread. Results go back through the
// main queue. Tasks run one at a time in the order given.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvell {

class Worker {
public:
    virtual ~Worker() = default;
    virtual void run(std::function<void()> task) = 0;
};

// One named thread, started on first use. Stopping waits for the task in hand; queued ones are dropped.
class ThreadWorker final : public Worker {
public:
    explicit ThreadWorker(std::string name) : name_(std::move(name)) {}
    ~ThreadWorker() override;
    void run(std::function<void()> task) override;

private:
    void loop();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvell
