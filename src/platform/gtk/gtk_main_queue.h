#pragma once
// The main queue on the GLib main loop. post() appends to one FIFO guarded by a mutex; one idle source
// drains it in order, a few milliseconds at a time so input and drawing keep their turn.
#include <deque>
#include <mutex>

#include "bridge/main_queue.h"

namespace orvell {

class GtkMainQueue final : public MainQueue {
public:
    GtkMainQueue() = default;
    ~GtkMainQueue() override;
    void post(Task task) override;
    void postAfter(double seconds, Task task) override;

private:
    static int drain(void* self) noexcept;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    unsigned source_ = 0;
};

}  // namespace orvell
